// Every protocol extension this side knows, as one list that each user expands for itself: the
// flags of HelperExtensions, the names read from a ping answer and written to the log, and
// check-helper's report all come from here, so they cannot drift apart. Header only; no state.
//
// VANTU_HELPER_EXTENSIONS(EXTENSION) calls EXTENSION(FLAG, "wire-name", "what it adds") once per
// extension, in the order the log and the report list them. A new extension is one line here;
// docs/helper-protocol.md and the reference helper's offer are checked against this list by the
// adapter's tests.
#pragma once

// clang-format off
#define VANTU_HELPER_EXTENSIONS(EXTENSION)                                                      \
  EXTENSION(truncate, "truncate", "op \"truncate\": a file set to a size in one request")      \
  EXTENSION(space, "space", "statfs answers with the storage's blocks and inodes")             \
  EXTENSION(mode, "mode", "records carry permission bits; create and mkdir take them")         \
  EXTENSION(symlink, "symlink", "records may be links; ops \"symlink\" and \"readlink\"")      \
  EXTENSION(exclusive, "exclusive", "open's flags may hold \"exclusive\": create only a missing file") \
  EXTENSION(openRecord, "open-record", "open answers with the opened file's record beside its handle") \
  EXTENSION(nanoseconds, "nanoseconds", "times cross with nine fractional digits")             \
  EXTENSION(binaryData, "binary-data", "file data crosses as raw bytes after the line")        \
  EXTENSION(concurrent, "concurrent", "many requests in flight at once, answered in any order") \
  EXTENSION(link, "link", "op \"link\": hard links; records carry link counts and file ids") \
  EXTENSION(owner, "owner", "records carry uid and gid; op \"chown\"; creations name their user") \
  EXTENSION(times, "times", "records carry accessedAt and changedAt; utimes sets atime too") \
  EXTENSION(xattr, "xattr", "ops \"getxattr\", \"setxattr\", \"listxattr\" and \"removexattr\"") \
  EXTENSION(setattr, "setattr", "op \"setattr\": every attribute change in one request, answered with the record") \
  EXTENSION(flushAtClose, "flush-at-close", "close(2) of a descriptor that may write waits for a flush of its file") \
  EXTENSION(sharedDescriptors, "shared-descriptors", "open may name the helper's own descriptor, read by vantufs without an exchange")
// clang-format on
