// The checkout's and the build's top folders, for tests that run a script of
// the source tree or leave a file in the build tree. Only test_paths.cpp is
// compiled with them: an absolute path in every test file's compile flags
// would keep ccache from reusing the objects of a checkout in another folder.
#pragma once

namespace test {

const char* source_dir() noexcept;  // any thread
const char* binary_dir() noexcept;  // any thread

}  // namespace test
