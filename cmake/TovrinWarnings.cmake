# Warnings as errors for the project's own targets only (third-party headers are SYSTEM).
function(tovrin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-error=deprecated-declarations
    # Records are built with designated initialisers that rely on member defaults.
    -Wno-missing-field-initializers)
endfunction()
