# The project's warnings, for the host build (project_options) and the Cortex-M0 firmware alike.
# Under WARNINGS_AS_ERRORS (the release preset sets it from CI in the environment) every warning
# is an error.
option(WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
# ON or OFF from here on, whatever true or false spelling was given (CI=true, or empty).
if(WARNINGS_AS_ERRORS)
    set(WARNINGS_AS_ERRORS ON)
else()
    set(WARNINGS_AS_ERRORS OFF)
endif()
set(PROJECT_WARNINGS
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
    $<$<BOOL:${WARNINGS_AS_ERRORS}>:-Werror>)
