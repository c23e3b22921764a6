// Folder listings: the names of a folder's files with a given ending, from real folders and mounted images.
#pragma once

#include <generic/kor_vector.h>
#include <util/kor_simpleString.h>

// Appends the files of `folder` (and of its subfolders with `subdirs`) whose names end with `suffix`; "*" and "*.*"
// match every file and "*.ext" means ".ext". With both sources the whole vector ends sorted and without repeats.
// Returns how many entries `out` gained; 0 for a suffix with any other wildcard, which is logged as an error.
int find_files_in_folder(kor::Vector<SimpleString> &out, const char *folder, const char *suffix, bool vromfs,
                         bool realfs, bool subdirs);
// The two sources: "folder/name" of real files ("./name" for the empty folder), and the mount path and name of
// image files. Each returns how many entries it added.
int find_real_files_in_folder(kor::Vector<SimpleString> &out, const char *folder, const char *suffix, bool subdirs);
int find_vromfs_files_in_folder(kor::Vector<SimpleString> &out, const char *folder, const char *suffix, bool subdirs);
// Appends the full names of all image files whose names end with `name`; returns how many were added.
int find_file_in_vromfs(kor::Vector<SimpleString> &out, const char *name);
