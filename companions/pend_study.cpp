// The study of the loop: run one scenario, settle (the long run of every controller), margin
// (how far the loop is from losing the pendulum) and map (kept initial states).
#include "study_cli.h"

int main(int argc, char** argv) {
    return study::study_main(argc, argv);
}
