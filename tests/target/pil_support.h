// Shared by the processor-in-the-loop tests: the comparison's printed text, and whether this test
// build runs under a sanitizer (whose runtime must come first, so no interposer is preloaded).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pil.h"

#if defined(__SANITIZE_ADDRESS__)
#define PIL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define PIL_SANITIZED 1
#endif
#endif

namespace pil_support {

// What pil::print writes for a comparison.
inline std::string printed(const pil::Comparison& c, const pil::Run& reference,
                           const pil::Run& run) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* memory = open_memstream(&buffer, &size);
    pil::print(memory, c, reference, run);
    std::fclose(memory);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

}  // namespace pil_support
