// Where the receive-side recordings go and what they are called.
//
// Recordings lie in "Veltrano Recordings" inside the user's documents
// folder. A recording is named after the first joined session and the local
// time it started: "<session>_<year>_<month>_<day>_<hour>.<minute>.<second>.wav",
// numbers in decimal without leading zeros ("Band_2025_3_3_9.5.7.wav").
// The session name comes from the server, so it is made safe first: it can
// never leave the folder, hide the file or break the name.
//
// Threads: any; the functions read the environment and the file system and
// allocate (never on an audio thread). Failures: see each function.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// shared::user_recordings_folder() (not created here).
std::string rc_recordings_folder();

// The session name as a file-name part: "/", "\" and control characters
// become "_", runs of dots and a leading dot become "_", and the result is
// cut to at most 100 bytes without splitting a UTF-8 character.
std::string rc_safe_session_name(const std::string& session_name);

// The recording's file name for a session and a local time.
std::string rc_recording_file_name(const std::string& session_name, const std::tm& local_time);

// `folder` + "/" + `name`, or, when that file exists already, the same with
// "_2", "_3", ... before the extension, so a recording never replaces
// another one.
std::string rc_unused_path(const std::string& folder, const std::string& name);

// The full paths of the regular files in `folder` whose extension is
// `extension` (without the dot, compared exactly), in the folder's listing
// order; empty when the folder cannot be read.
std::vector<std::string> rc_list_recorded_files(const std::string& folder, const std::string& extension);
