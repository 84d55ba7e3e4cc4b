#ifndef QUORLIN_STORE_TQSTOREDENUM_H
#define QUORLIN_STORE_TQSTOREDENUM_H

namespace quorlin {

// A number read back from a stored column as an enumeration. A number that
// names no value in [first, last] (a damaged file, or one a later version
// wrote) reads as `fallback`: no value outside the enumeration is ever made.
template <class Enum>
Enum storedEnum(int stored, Enum first, Enum last, Enum fallback) {
    return stored >= static_cast<int>(first) && stored <= static_cast<int>(last) ? static_cast<Enum>(stored)
                                                                                 : fallback;
}

}  // namespace quorlin

#endif
