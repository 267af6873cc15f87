// The source revision a build was made from. Only `quon --version` and run.json carry it: the
// series files (CSV, netCDF) carry the version alone, so that one release's outputs stay
// byte-stable from commit to commit.
#pragma once

namespace quon {

// The commit id (12 hex digits, "-dirty" after it when tracked files had changed), or "unknown"
// for a tree built outside git; made at every build by cmake/QuonRevision.cmake.
const char* source_revision();

} // namespace quon
