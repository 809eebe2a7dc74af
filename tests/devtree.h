// Device trees for the suites of halvex and libquellin: the fixtures that
// dtc compiled at build time, and the same trees laid out as the kernel
// shows them under /proc/device-tree.
#pragma once

#include <string>

// The blob that dtc made of tests/fixtures/NAME.dts.
std::string fixture_blob(const std::string &name);

// Lays out the blob at dtb in directory form at dir, which must not exist:
// each node a directory, each property a regular file of its raw bytes.
void unflatten(const std::string &dtb, const std::string &dir);

// The values fixture laid out in directory form, made once and removed at
// exit.
const std::string &values_directory();
