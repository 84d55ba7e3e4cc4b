// docs/ARCHITECTURE.md against the tree: every `Class::member` it names is
// declared or defined in the library's sources, and every path it names
// exists. Names in comments and string literals do not count, so a member
// that is gone from the code fails even if a comment still mentions it.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSourceRoot = QUORLIN_SOURCE_DIR;

// The folders whose .h and .cpp files the page maps.
const char* const kSourceFolders[] = {"include", "platform", "foundation", "protocol", "store",
                                      "client",  "chat",     "social",     "facade"};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool isIdentifierStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool isIdentifierChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool isIdentifier(const std::string& token) {
    return !token.empty() && isIdentifierStart(token[0]);
}

// Index of the first character after the literal opened by `quote` at i.
size_t skipQuoted(const std::string& text, size_t i, char quote) {
    for (++i; i < text.size() && text[i] != quote; ++i) {
        if (text[i] == '\\') {
            ++i;
        }
    }
    return i + 1;
}

// A source file's code as tokens: identifiers, numbers, "::" and single
// punctuation characters. Comments and string and character literals are
// dropped.
std::vector<std::string> codeTokens(const std::string& text) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (text.compare(i, 2, "//") == 0) {
            i = text.find('\n', i);
        } else if (text.compare(i, 2, "/*") == 0) {
            i = text.find("*/", i + 2);
            i = i == std::string::npos ? i : i + 2;
        } else if (c == '"' || c == '\'') {
            i = skipQuoted(text, i, c);
        } else if (isIdentifierStart(c)) {
            size_t end = i;
            while (end < text.size() && isIdentifierChar(text[end])) {
                ++end;
            }
            const std::string word = text.substr(i, end - i);
            if (end < text.size() && text[end] == '"' &&
                (word == "R" || word == "LR" || word == "uR" || word == "UR" || word == "u8R")) {
                // A raw string: R"delim( ... )delim".
                const size_t open = text.find('(', end);
                const std::string close = ")" + text.substr(end + 1, open - end - 1) + "\"";
                i = text.find(close, open);
                i = i == std::string::npos ? i : i + close.size();
            } else {
                tokens.push_back(word);
                i = end;
            }
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            // Digit separators (1'000) belong to the number, not to a literal.
            while (i < text.size() && (isIdentifierChar(text[i]) || text[i] == '.' || text[i] == '\'')) {
                ++i;
            }
        } else if (text.compare(i, 2, "::") == 0) {
            tokens.emplace_back("::");
            i += 2;
        } else {
            tokens.emplace_back(1, c);
            ++i;
        }
    }
    return tokens;
}

// Index of the brace that closes the one at `open` (or the end).
size_t closingBrace(const std::vector<std::string>& tokens, size_t open) {
    int depth = 0;
    for (size_t i = open; i < tokens.size(); ++i) {
        if (tokens[i] == "{") {
            ++depth;
        } else if (tokens[i] == "}" && --depth == 0) {
            return i;
        }
    }
    return tokens.size();
}

bool isMacroName(const std::string& token) {
    if (!isIdentifier(token)) {
        return false;
    }
    for (char c : token) {
        if (!(std::isupper(static_cast<unsigned char>(c)) || c == '_')) {
            return false;
        }
    }
    return true;
}

struct Body {
    const std::vector<std::string>* tokens;
    size_t begin;
    size_t end;
};

// What the library's sources declare: the bodies of every class, struct and
// namespace by name, the qualified names `A::b` written in code, and the
// names of the files under the source folders.
class SourceIndex {
public:
    SourceIndex() {
        for (const char* folder : kSourceFolders) {
            for (const auto& entry : fs::recursive_directory_iterator(kSourceRoot / folder)) {
                if (!entry.is_regular_file()) {
                    continue;
                }
                fileNames_.insert(entry.path().filename().string());
                const std::string extension = entry.path().extension().string();
                if (extension == ".h" || extension == ".cpp") {
                    files_.push_back(codeTokens(readText(entry.path())));
                }
            }
        }
        for (const auto& tokens : files_) {
            index(tokens);
        }
    }

    size_t fileCount() const { return files_.size(); }

    bool hasFileNamed(const std::string& name) const { return fileNames_.count(name) != 0; }

    // `member` is written as Owner::member in code, or declared in a body of
    // Owner: followed by what follows a declared name, or named as a type.
    bool hasMember(const std::string& owner, const std::string& member) const {
        if (qualified_.count(owner + "::" + member) != 0) {
            return true;
        }
        const auto bodies = bodies_.find(owner);
        if (bodies == bodies_.end()) {
            return false;
        }
        static const std::set<std::string> kAfterDeclared = {"(", ";", "=", "{", "[", ",", "final"};
        static const std::set<std::string> kBeforeType = {"class", "struct", "union", "enum"};
        for (const Body& body : bodies->second) {
            const auto& tokens = *body.tokens;
            for (size_t i = body.begin + 1; i < body.end; ++i) {
                if (tokens[i] == member &&
                    (kAfterDeclared.count(tokens[i + 1]) != 0 || kBeforeType.count(tokens[i - 1]) != 0)) {
                    return true;
                }
            }
        }
        return false;
    }

private:
    void index(const std::vector<std::string>& tokens) {
        for (size_t i = 0; i + 2 < tokens.size(); ++i) {
            if (tokens[i + 1] == "::" && isIdentifier(tokens[i]) && isIdentifier(tokens[i + 2])) {
                qualified_.insert(tokens[i] + "::" + tokens[i + 2]);
            }
            const std::string& keyword = tokens[i];
            const bool isType = keyword == "class" || keyword == "struct" || keyword == "union";
            if (!isType && keyword != "namespace") {
                continue;
            }
            // The name, past export macros, qualified or not (class A::B,
            // namespace a::b): the body is the last name's.
            size_t at = i + 1;
            while (isType && at + 1 < tokens.size() && isMacroName(tokens[at]) && isIdentifier(tokens[at + 1]) &&
                   tokens[at + 1] != "final") {
                ++at;
            }
            std::string name;
            while (at < tokens.size() && isIdentifier(tokens[at])) {
                name = tokens[at++];
                if (at + 1 < tokens.size() && tokens[at] == "::") {
                    ++at;
                } else {
                    break;
                }
            }
            if (name.empty() || at >= tokens.size()) {
                continue;
            }
            if (isType && tokens[at] == "final" && at + 1 < tokens.size()) {
                ++at;
            }
            // A definition: "{" directly, or after a base list; a
            // declaration ends at ";" first.
            if (tokens[at] != "{" && !(isType && tokens[at] == ":")) {
                continue;
            }
            while (at < tokens.size() && tokens[at] != "{" && tokens[at] != ";") {
                ++at;
            }
            if (at < tokens.size() && tokens[at] == "{") {
                bodies_[name].push_back(Body{&tokens, at, closingBrace(tokens, at)});
            }
        }
    }

    std::vector<std::vector<std::string>> files_;
    std::set<std::string> fileNames_;
    std::set<std::string> qualified_;
    std::map<std::string, std::vector<Body>> bodies_;
};

const SourceIndex& sources() {
    static const SourceIndex index;
    return index;
}

// The text of each `code span` of a markdown page, outside fenced blocks,
// with its white space (a span may wrap) folded to single spaces.
std::vector<std::string> codeSpans(const std::string& markdown) {
    std::string prose;
    std::istringstream lines(markdown);
    bool fenced = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 3, "```") == 0) {
            fenced = !fenced;
        } else if (!fenced) {
            prose += line + "\n";
        }
    }
    std::vector<std::string> spans;
    for (size_t open = prose.find('`'); open != std::string::npos; open = prose.find('`', open)) {
        const size_t close = prose.find('`', open + 1);
        if (close == std::string::npos) {
            break;
        }
        std::istringstream words(prose.substr(open + 1, close - open - 1));
        std::string span;
        for (std::string word; words >> word;) {
            span += (span.empty() ? "" : " ") + word;
        }
        spans.push_back(span);
        open = close + 1;
    }
    return spans;
}

struct PageNames {
    std::set<std::string> members;  // A::b, A::B::c, ns::f
    std::set<std::string> paths;    // chat/, chat/TQChatSender.h, Socket.h
};

PageNames namesOnPage(const fs::path& page) {
    static const std::regex kQualified(R"([A-Za-z_]\w*(::[A-Za-z_]\w*)+)");
    static const std::regex kPath(R"([\w.-]+(/[\w.-]+)*/?)");
    static const std::regex kSourceFile(R"(.*\.(h|cpp|md|proto|cmake))");
    PageNames names;
    for (const std::string& span : codeSpans(readText(page))) {
        // A call written out, `A::f(x, y)`, names A::f.
        const std::string name = span.substr(0, span.find('('));
        if (std::regex_match(name, kQualified)) {
            names.members.insert(name);
            continue;
        }
        // An include spelled with its quotes is still a path; a bare
        // extension (`.pb.h`) is not.
        std::string path = span;
        if (path.size() > 2 && path.front() == '"' && path.back() == '"') {
            path = path.substr(1, path.size() - 2);
        }
        if (!path.empty() && path.front() != '.' && std::regex_match(path, kPath) &&
            (path.find('/') != std::string::npos || std::regex_match(path, kSourceFile))) {
            names.paths.insert(path);
        }
    }
    return names;
}

// The operating-system headers cmake/CheckSystemHeaders.cmake refuses above
// platform/ ("sys/", "unistd.h"): the page lists them, and they are in no
// folder of the tree.
std::set<std::string> refusedSystemHeaders() {
    const std::string check = readText(kSourceRoot / "cmake" / "CheckSystemHeaders.cmake");
    static const std::regex kFolders(R"(\(([\w|]+)\)/)");
    static const std::regex kFiles(R"(\(([\w|]+)\)\\\\\.h)");
    std::set<std::string> headers;
    const auto collect = [&](const std::regex& group, const std::string& suffix) {
        std::smatch match;
        if (std::regex_search(check, match, group)) {
            std::istringstream names(match[1].str());
            for (std::string name; std::getline(names, name, '|');) {
                headers.insert(name + suffix);
            }
        }
    };
    collect(kFolders, "/");
    collect(kFiles, ".h");
    return headers;
}

bool pathInTree(const std::string& path) {
    const fs::path full = kSourceRoot / path;
    if (path.back() == '/') {
        return fs::is_directory(full);
    }
    if (fs::exists(full)) {
        return true;
    }
    // A bare file name is found in whichever source folder holds it.
    if (path.find('/') == std::string::npos && sources().hasFileNamed(path)) {
        return true;
    }
    // chat/TQChatSender names the class's .h and .cpp together.
    return !full.has_extension() && (fs::exists(full.string() + ".h") || fs::exists(full.string() + ".cpp"));
}

// A::B::c is c in B.
bool memberInSources(const std::string& name) {
    const size_t split = name.rfind("::");
    const std::string qualifier = name.substr(0, split);
    const size_t ownerStart = qualifier.rfind("::");
    const std::string owner = ownerStart == std::string::npos ? qualifier : qualifier.substr(ownerStart + 2);
    return sources().hasMember(owner, name.substr(split + 2));
}

std::string listed(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        out += "\n  " + name;
    }
    return out;
}

const fs::path kPage = kSourceRoot / "docs" / "ARCHITECTURE.md";

// An extraction that finds nothing, or a lookup that finds anything, would
// let the two checks below pass on any page.
TEST(ArchitectureMapTest, FindsTheNamesItChecksAndRefusesAnAbsentOne) {
    const PageNames names = namesOnPage(kPage);
    ASSERT_GE(names.members.size(), 100u);
    ASSERT_GE(names.paths.size(), 60u);
    EXPECT_GE(sources().fileCount(), 100u);

    EXPECT_FALSE(memberInSources(*names.members.begin() + "Gone"));
    EXPECT_FALSE(pathInTree(*names.paths.rbegin() + "Gone"));
}

TEST(ArchitectureMapTest, EveryClassMemberItNamesIsInTheSources) {
    std::set<std::string> missing;
    for (const std::string& name : namesOnPage(kPage).members) {
        if (!memberInSources(name)) {
            missing.insert(name);
        }
    }
    EXPECT_TRUE(missing.empty()) << "docs/ARCHITECTURE.md names members no source file declares:" << listed(missing);
}

TEST(ArchitectureMapTest, EveryPathItNamesIsInTheTree) {
    const std::set<std::string> systemHeaders = refusedSystemHeaders();
    EXPECT_FALSE(systemHeaders.empty()) << "no header list read from cmake/CheckSystemHeaders.cmake";
    std::set<std::string> missing;
    for (const std::string& path : namesOnPage(kPage).paths) {
        if (!pathInTree(path) && systemHeaders.count(path) == 0) {
            missing.insert(path);
        }
    }
    EXPECT_TRUE(missing.empty()) << "docs/ARCHITECTURE.md names paths the tree does not have:" << listed(missing);
}

}  // namespace
