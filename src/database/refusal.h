// Whether the store refused an operation for now or for good.
#pragma once

#include "error/app_error.h"

namespace tessaryn {

// True for a refusal that passes by itself: another program holding the
// write lock past the store's wait (busy, locked), a full disk (full), a
// file or file system that is read-only for a while (read-only, apart from
// a store file moved away under the program, which stays so until it is
// opened again). Everything else lasts: a damaged file (corrupt, not a
// database), a failed constraint, an I/O error, a store that a failed reset
// left unavailable, and every error of another kind.
bool is_passing_refusal(const AppError& error);

}  // namespace tessaryn
