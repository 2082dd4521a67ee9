# clang 16 to 18 implement C++20's concepts but announce an older version of them,
# so libstdc++ 12 hides <expected> from them; they compile it once told the truth.
# (clang before 16 lacks conditionally trivial special members and cannot.)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
