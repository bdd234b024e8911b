# Every target of the project is its own code (the dependencies come as
# installed packages). The project's own builds (scripts/test,
# scripts/build-release, CI) turn KOVA_WERROR on, so every warning stops
# them; a plain configure keeps warnings as warnings, since another compiler
# or version may warn where ours does not.
option(KOVA_WERROR "Treat compiler warnings in the project's code as errors" OFF)
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(KOVA_WERROR)
  add_compile_options(-Werror)
endif()
