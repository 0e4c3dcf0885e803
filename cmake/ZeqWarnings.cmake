# Our own code builds clean with warnings as errors; generated and third-party
# code does not get these flags.
function(zeq_strict_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
