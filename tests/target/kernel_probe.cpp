// The compile-time controller of whatever controller_tables.h comes first on the include path,
// on counts given as text: each line of standard input holds the p sensor counts in decimal; each
// line out holds the m commands, then the k states after that update. For the test that builds
// the kernel on a design's header of another shape and checks it against the model.
#include <array>
#include <cstdio>

#include "controller.h"

int main() {
    Controller controller(std::array<q15, Controller::kStates>{});
    for (;;) {
        std::array<q15, Controller::kInputs> s{};
        for (q15& v : s) {
            int n = 0;
            if (std::scanf("%d", &n) != 1) {
                return 0;
            }
            if (n < -32768 || n > 32767) {
                return 2;
            }
            v = static_cast<q15>(n);
        }
        controller.update(s);
        const char* separator = "";
        for (std::size_t j = 0; j < Controller::kOutputs; ++j) {
            std::printf("%s%d", separator, controller.outputs()[j]);
            separator = " ";
        }
        for (const q15 v : controller.state()) {
            std::printf(" %d", v);
        }
        std::printf("\n");
    }
}
