// Temporary files for tests: each test gets its own folder, removed at exit.
#ifndef XPMFILTER_TESTS_TEST_FILES_H
#define XPMFILTER_TESTS_TEST_FILES_H

#include <filesystem>
#include <string>
#include <vector>

// A new file holding `content`; returns its path.
std::string WriteTempFile(const std::string& content, const std::string& name = "");
// A path in the temporary folder that does not exist yet.
std::string TempPath(const std::string& name);
// The whole content of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::string& path);
bool FileExists(const std::string& path);
// A new, empty folder of its own, for a test that needs file titles of its
// choosing.
std::filesystem::path NewTempFolder();
// The lines of `text` without their line feeds; a last line that has none
// is one too.
std::vector<std::string> Lines(const std::string& text);

#endif
