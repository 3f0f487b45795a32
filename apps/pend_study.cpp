// The study of the loop: run one scenario, settle (the long run of every controller), margin
// (how far the loop is from losing the pendulum) and map (kept initial states).
#include "output_file.h"
#include "study_cli.h"

int main(int argc, char** argv) {
    study::install_interrupt_cleanup();
    return study::study_main(argc, argv);
}
