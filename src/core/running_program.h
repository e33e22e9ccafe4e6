#pragma once

#include <filesystem>
#include <vector>

namespace running_program {

// The identifiers of the running processes whose program is the file `executable`, compared by
// the program's full path as the system reports it (case-insensitively on Windows, as its file
// system compares names), so a program of the same name in another folder does not count; none
// when `executable` does not exist. Processes the user may not look into are passed over. Never
// fails.
std::vector<long long> running_copies(const std::filesystem::path &executable);

// Whether a copy of `executable` runs (running_copies).
bool is_running(const std::filesystem::path &executable);

} // namespace running_program
