#include "sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The examples of FIPS 180-4's appendix (NIST's "SHA256.pdf"): one block, two blocks (the
// padding then takes a block of its own), and a million bytes; hashlib.sha256 gives the same
// (tests/apps/study_json_test.py holds the program's digests of design files against it).
TEST(Sha256, GivesTheStandardsExamples) {
    EXPECT_EQ(study::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(study::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(study::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(study::sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The digest does not depend on how the message is cut into updates, at every cut of messages
// around the block's edges (55, 56 and 64 bytes: where the length no longer fits the block).
TEST(Sha256, DependsOnTheBytesNotOnTheUpdates) {
    for (const std::size_t size : {55U, 56U, 57U, 63U, 64U, 65U, 119U, 120U, 128U}) {
        std::string message;
        for (std::size_t i = 0; i < size; ++i) {
            message.push_back(static_cast<char>(i * 37 + 11));
        }
        const std::string whole = study::sha256_hex(message);
        for (std::size_t cut = 0; cut <= size; ++cut) {
            study::Sha256 h;
            h.update(std::string_view(message).substr(0, cut));
            h.update(std::string_view(message).substr(cut));
            EXPECT_EQ(h.hex(), whole) << size << " cut at " << cut;
        }
    }
}

TEST(Sha256, NamesAFileItCannotRead) {
    std::string why;
    EXPECT_EQ(study::file_sha256_hex("no/such/file", why), "");
    EXPECT_EQ(why, "no/such/file: cannot read: No such file or directory");
}

}  // namespace
