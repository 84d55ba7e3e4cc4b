#ifndef QUORLIN_TEST_PROTOCOL_COMMALOCALE_H
#define QUORLIN_TEST_PROTOCOL_COMMALOCALE_H

#include <locale>
#include <string>

namespace quorlin::test {

// Makes a locale with a decimal comma and "." grouping the global one for its
// scope, as an application in such a locale would; restores the previous one.
class ScopedCommaLocale {
public:
    ScopedCommaLocale() : mPrevious(std::locale::global(std::locale(std::locale::classic(), new Commas))) {}
    ~ScopedCommaLocale() { std::locale::global(mPrevious); }
    ScopedCommaLocale(const ScopedCommaLocale&) = delete;
    ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

private:
    struct Commas : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };

    std::locale mPrevious;
};

} // namespace quorlin::test

#endif
