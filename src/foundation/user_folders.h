// The user's own folders: home, application data, documents, recordings.
//
// Found from the environment and, for the documents folder, the user's
// "user-dirs.dirs", read through the bounded settings reader: a named pipe,
// a link to an endless device or an oversized file in its place is passed
// over (logged), never waited on or read without end. The program asks for
// these folders before any window, so no such file may hold the start.
//
// Paths are UTF-8 text without a trailing "/". Threads: any; they read the
// environment and the file system and allocate (never on an audio thread).
// Failures: a folder that cannot be found falls back as each function says.
#pragma once

#include <string>

namespace shared {

// $HOME when it is an absolute path, else the password database's home
// folder, else "/".
std::string user_home_folder();

// The folder that holds the application folders: "<home>/.config". The
// program has always kept its files there whatever XDG_CONFIG_HOME says:
// following it now would leave the user's earlier files behind.
std::string user_app_data_folder();

// The documents folder: XDG_DOCUMENTS_DIR from the environment, else the
// XDG_DOCUMENTS_DIR line of "user-dirs.dirs" in $XDG_CONFIG_HOME (default
// "<home>/.config"; "$HOME" in it is the home folder), else
// "<home>/Documents". Relative or empty values are ignored; a
// "user-dirs.dirs" that is not a regular file of at most
// `settings_file_max_bytes` is not read (logged).
std::string user_documents_folder();

// "Veltrano Recordings" in the documents folder: where the recorder writes
// and the player looks (not created here).
std::string user_recordings_folder();

}  // namespace shared
