# Every target of the project is its own code (the dependencies come as
# installed packages), so every warning stops the build.
option(KOVA_WERROR "Treat compiler warnings in the project's code as errors" ON)
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(KOVA_WERROR)
  add_compile_options(-Werror)
endif()
