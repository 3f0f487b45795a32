# The project's warnings, for the host build (project_options) and the Cortex-M0 firmware alike.
# Under WARNINGS_AS_ERRORS (make sets it under CI) every warning is an error.
option(WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(PROJECT_WARNINGS
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
    $<$<BOOL:${WARNINGS_AS_ERRORS}>:-Werror>)
