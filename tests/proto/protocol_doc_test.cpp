// docs/PROTOCOL.md against what the server is made of: every message, field and enumeration value
// of game.proto (read from the generated code's descriptors), every request name of the dispatch
// table (read from the table itself) and every error text the engine, the dispatch and the gateway
// can reply with (read from their sources). An entry missing on either side fails with the entry
// named, so that whoever adds a message, a request or a text knows which line the reference lacks.
#include "dispatch/dispatch.hpp"
#include "gateway/codec.hpp"

#include "game.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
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
using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

const fs::path kSourceDir = QZNN_SOURCE_DIR;
const std::string kDoc = "docs/PROTOCOL.md";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trim(std::string s) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

std::string unquote(std::string s) {
    s = trim(std::move(s));
    if (s.size() >= 2 && s.front() == '`' && s.back() == '`') return s.substr(1, s.size() - 2);
    return s;
}

// One "### `name`" subsection of a "## " section: its table rows, each a list of cells with the
// backticks around a whole cell removed.
struct Entry {
    std::vector<std::vector<std::string>> rows;
};
// Section title -> entry name -> entry. Rows outside an entry go under the name "".
using Doc = std::map<std::string, std::map<std::string, Entry>>;

Doc parseDoc(const std::string& text) {
    Doc doc;
    std::string section;
    std::string entry;
    std::istringstream lines(text);
    std::string line;
    bool inFence = false;
    while (std::getline(lines, line)) {
        if (line.rfind("```", 0) == 0) inFence = !inFence;
        if (inFence) continue;
        if (line.rfind("## ", 0) == 0) {
            section = trim(line.substr(3));
            entry.clear();
            doc[section];
        } else if (line.rfind("### ", 0) == 0) {
            entry = unquote(line.substr(4));
            doc[section][entry];
        } else if (line.rfind("|", 0) == 0 && line.find("|---") == std::string::npos) {
            std::vector<std::string> cells;
            std::string cell;
            std::istringstream parts(line.substr(1));
            while (std::getline(parts, cell, '|')) cells.push_back(unquote(cell));
            if (!cells.empty() && trim(cells.back()).empty()) cells.pop_back();
            doc[section][entry].rows.push_back(std::move(cells));
        }
    }
    return doc;
}

const Doc& doc() {
    static const Doc parsed = parseDoc(readFile(kSourceDir / kDoc));
    return parsed;
}

// By value: g++ 14 takes a reference returned for a temporary argument (a title literal) to dangle.
std::map<std::string, Entry> section(const std::string& title) {
    auto it = doc().find(title);
    return it == doc().end() ? std::map<std::string, Entry>{} : it->second;
}

const std::vector<std::string>* rowFor(const Entry& entry, const std::string& firstCell) {
    for (const auto& row : entry.rows)
        if (!row.empty() && row[0] == firstCell) return &row;
    return nullptr;
}

const FileDescriptor* schema() {
    return gameproto::Ping::descriptor()->file();
}

// A type as the reference writes it: messages and enumerations of game.proto by their own name,
// others by their full name, "repeated " ahead of a repeated field.
std::string typeText(const FieldDescriptor* f) {
    std::string t = f->type_name();
    if (const Descriptor* m = f->message_type()) t = m->file() == schema() ? m->name() : m->full_name();
    if (const EnumDescriptor* e = f->enum_type()) t = e->file() == schema() ? e->name() : e->full_name();
    return f->is_repeated() ? "repeated " + t : t;
}

// A message's or enumeration's name within the package (Outer.Inner for nested ones).
template <class D>
std::string shortName(const D* d) {
    return d->full_name().substr(schema()->package().size() + 1);
}

std::vector<const Descriptor*> allMessages() {
    std::vector<const Descriptor*> out;
    std::vector<const Descriptor*> todo;
    for (int i = 0; i < schema()->message_type_count(); ++i) todo.push_back(schema()->message_type(i));
    while (!todo.empty()) {
        const Descriptor* d = todo.front();
        todo.erase(todo.begin());
        out.push_back(d);
        for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
    }
    return out;
}

std::vector<const EnumDescriptor*> allEnums() {
    std::vector<const EnumDescriptor*> out;
    for (int i = 0; i < schema()->enum_type_count(); ++i) out.push_back(schema()->enum_type(i));
    for (const Descriptor* m : allMessages())
        for (int i = 0; i < m->enum_type_count(); ++i) out.push_back(m->enum_type(i));
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\n  " + l;
    return out;
}

// What one entry of the reference must hold: a row per member, starting with these cells ("*" for
// any text that is not empty).
using Wanted = std::map<std::string, std::vector<std::vector<std::string>>>;

// The subsections of section `title` against `wanted` (entry name -> its members' rows): one line per
// entry or row that is missing or differs, and per entry or row naming nothing the code has.
// `kind` names an entry ("message"), `header` is the first cell of the tables' header rows.
std::vector<std::string> compareEntries(const std::string& title, const std::string& kind,
                                        const std::string& header, const Wanted& wanted) {
    const auto& entries = section(title);
    std::vector<std::string> out;
    for (const auto& [name, members] : wanted) {
        auto it = entries.find(name);
        if (it == entries.end()) {
            out.push_back(kind + " " + name + ": no subsection \"### `" + name + "`\" under \"## " + title +
                          "\"");
            continue;
        }
        std::set<std::string> names;
        for (const auto& cells : members) {
            names.insert(cells[0]);
            std::string want = "| `" + cells[0] + "` |";
            for (std::size_t i = 1; i < cells.size(); ++i)
                want += " " + (cells[i] == "*" ? "..." : cells[i]) + " |";
            const std::vector<std::string>* row = rowFor(it->second, cells[0]);
            bool same = row != nullptr && row->size() >= cells.size();
            for (std::size_t i = 1; same && i < cells.size(); ++i)
                same = cells[i] == "*" ? !trim((*row)[i]).empty() : (*row)[i] == cells[i];
            if (!same)
                out.push_back(name + "." + cells[0] + ": " + (row ? "the row must read " : "no row ") + want);
        }
        for (const auto& row : it->second.rows)
            if (!row.empty() && row[0] != header && !names.contains(row[0]))
                out.push_back(name + ": a row for " + row[0] + ", which the " + kind + " does not have");
    }
    for (const auto& [name, entry] : entries)
        if (!name.empty() && !wanted.contains(name))
            out.push_back("\"### `" + name + "`\": game.proto has no such " + kind);
    return out;
}

TEST(ProtocolDoc, EveryMessageAndFieldOfTheSchemaHasItsEntry) {
    ASSERT_FALSE(section("Messages").empty()) << kDoc << " has no section \"## Messages\"";
    Wanted wanted;
    for (const Descriptor* m : allMessages()) {
        auto& rows = wanted[shortName(m)];
        for (int i = 0; i < m->field_count(); ++i) {
            const FieldDescriptor* f = m->field(i);
            rows.push_back({f->name(), std::to_string(f->number()), typeText(f), "*"});  // "*": its meaning
        }
    }
    const std::vector<std::string> missing = compareEntries("Messages", "message", "Field", wanted);
    EXPECT_TRUE(missing.empty()) << kDoc << " and proto/game.proto differ:" << joined(missing);
}

TEST(ProtocolDoc, EveryEnumerationValueHasItsEntryAndEveryPushKindItsMessage) {
    ASSERT_FALSE(section("Enumerations").empty()) << kDoc << " has no section \"## Enumerations\"";
    std::set<std::string> messages;
    for (const Descriptor* m : allMessages()) messages.insert(shortName(m));
    Wanted wanted;
    for (const EnumDescriptor* e : allEnums()) {
        const std::string name = shortName(e);
        auto& rows = wanted[name];
        for (int i = 0; i < e->value_count(); ++i) {
            const auto* v = e->value(i);
            std::vector<std::string> cells = {v->name(), std::to_string(v->number())};
            // A push kind carries the message of its own name (the client decodes by that rule),
            // and its row says when the push comes.
            if (name == "NotifyTypeEnum") {
                const std::string carried = v->name().substr(std::string("NotifyType").size());
                cells.push_back(messages.contains(carried) ? carried : "none");
                cells.emplace_back("*");
            }
            rows.push_back(std::move(cells));
        }
    }
    const std::vector<std::string> missing = compareEntries("Enumerations", "enumeration", "Name", wanted);
    EXPECT_TRUE(missing.empty()) << kDoc << " and proto/game.proto differ:" << joined(missing);
}

TEST(ProtocolDoc, EveryRequestNameOfTheDispatchTableHasItsEntry) {
    const auto& entries = section("Requests");
    ASSERT_FALSE(entries.empty()) << kDoc << " has no section \"## Requests\"";
    const std::vector<std::string> names = qznn::dispatch::HandlerNames();
    ASSERT_FALSE(names.empty());
    std::vector<std::string> missing;
    for (const auto& name : names)
        if (!entries.contains(name))
            missing.push_back("request " + name + ": no subsection \"### `" + name +
                              "`\" under \"## Requests\"");
    for (const auto& [name, entry] : entries)
        if (!name.empty() && qznn::dispatch::FindHandler(name) == nullptr)
            missing.push_back("\"### `" + name + "`\": the server has no such request");
    EXPECT_TRUE(missing.empty()) << kDoc << " and the dispatch table differ:" << joined(missing);
}

// ---- error texts, read from the sources ----

// The source with its comments blanked out (line breaks kept, so offsets keep their lines) and
// its string literals left as they are.
std::string withoutComments(const std::string& src) {
    std::string out = src;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '"' || out[i] == '\'') {
            const char quote = out[i];
            for (++i; i < out.size() && out[i] != quote; ++i)
                if (out[i] == '\\') ++i;
        } else if (out.compare(i, 2, "//") == 0) {
            for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
        } else if (out.compare(i, 2, "/*") == 0) {
            const std::size_t end = std::min(out.find("*/", i + 2), out.size() - 2) + 2;
            for (; i < end; ++i)
                if (out[i] != '\n') out[i] = ' ';
            --i;
        }
    }
    return out;
}

// The first string literal in `text` at or after `from`, unescaped; npos position when none.
std::pair<std::size_t, std::string> literalAfter(const std::string& text, std::size_t from) {
    const std::size_t open = text.find('"', from);
    if (open == std::string::npos) return {std::string::npos, ""};
    std::string value;
    for (std::size_t i = open + 1; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
    }
    return {open, value};
}

// The arguments of the call whose "(" is at `open`, up to its matching ")".
std::string callArguments(const std::string& text, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            for (++i; i < text.size() && text[i] != c; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return text.substr(open + 1, i - open - 1);
        }
    }
    return {};
}

// A format's replacement fields, whatever they hold, as "{}": the reference names them.
std::string normalised(const std::string& text) {
    static const std::regex field(R"(\{[^{}]*\})");
    return std::regex_replace(text, field, "{}");
}

struct Found {
    std::string text;
    std::string where;
};

// Every text the code hands to a client's failure reply: the engine's errors (NewError), the
// dispatch's refusals (Refuse) and the pushed or answered failures (FailedResponse), given as a
// literal, a format or a named constant. Texts made at run time (a decoder's or the database's
// message) have no literal here; the reference describes them by their form.
std::vector<Found> errorTextsInCode() {
    std::vector<fs::path> files;
    for (const char* dir : {"src/engine", "src/dispatch", "src/gateway"})
        for (const auto& e : fs::recursive_directory_iterator(kSourceDir / dir))
            if (e.path().extension() == ".cpp" || e.path().extension() == ".hpp") files.push_back(e.path());
    std::sort(files.begin(), files.end());

    std::map<std::string, std::string> constants;  // kName -> its text
    std::map<fs::path, std::string> sources;
    static const std::regex constant(R"re(\b(k[A-Z]\w*)\s*=\s*"((?:[^"\\]|\\.)*)")re");
    for (const auto& f : files) {
        sources[f] = withoutComments(readFile(f));
        for (std::sregex_iterator it(sources[f].begin(), sources[f].end(), constant), end; it != end; ++it)
            constants[(*it)[1]] = (*it)[2];
    }

    static const std::regex call(R"(\b(NewError|Refuse|FailedResponse)\s*\()");
    static const std::regex named(R"(\b(k[A-Z]\w*)\b)");
    std::vector<Found> out;
    for (const auto& f : files) {
        const std::string& src = sources[f];
        for (std::sregex_iterator it(src.begin(), src.end(), call), end; it != end; ++it) {
            const std::size_t open = static_cast<std::size_t>(it->position() + it->length() - 1);
            const std::string args = callArguments(src, open);
            std::string text;
            const std::size_t format = args.find("fmt::format(");
            const auto [at, literal] = literalAfter(args, format == std::string::npos ? 0 : format);
            std::smatch name;
            if (at != std::string::npos) {
                text = literal;
            } else if (std::regex_search(args, name, named) && constants.contains(name[1])) {
                text = constants[name[1]];
            } else {
                continue;  // a text made at run time, or the function's own declaration
            }
            const auto line = 1 + std::count(src.begin(), src.begin() + it->position(), '\n');
            out.push_back(
                {normalised(text), fs::relative(f, kSourceDir).string() + ":" + std::to_string(line)});
        }
    }
    return out;
}

TEST(ProtocolDoc, EveryErrorTextTheCodeCanReplyWithHasItsEntry) {
    const auto& entries = section("Error texts");
    ASSERT_FALSE(entries.empty()) << kDoc << " has no section \"## Error texts\"";
    std::set<std::string> documented;
    for (const auto& [name, entry] : entries)
        for (const auto& row : entry.rows)
            if (!row.empty()) documented.insert(normalised(row[0]));

    const std::vector<Found> found = errorTextsInCode();
    // The scan must see the texts it is meant to see, or it would pass on finding nothing.
    ASSERT_TRUE(std::any_of(found.begin(), found.end(), [](const Found& f) { return f.text == "有人了"; }))
        << "the scan of the sources found no NewError(\"有人了\"): it no longer reads the code";
    std::vector<std::string> missing;
    std::set<std::string> reported;
    for (const auto& f : found)
        if (!documented.contains(f.text) && reported.insert(f.text).second)
            missing.push_back("\"" + f.text + "\" (" + f.where + "): add a row | `" + f.text +
                              "` | meaning | requests | under \"## Error texts\" (write each {} as {name})");
    EXPECT_TRUE(missing.empty()) << kDoc << " lacks error texts the server can send:" << joined(missing);
}

// The worked example of the frame encoding decodes with the server's own codec.
TEST(ProtocolDoc, FrameEncodingExampleDecodesWithTheServersCodec) {
    const std::string text = readFile(kSourceDir / kDoc);
    const std::regex example(R"(the 60-byte frame\s+`([^`]+)`[^`]*`([A-Za-z0-9+/=]+)`)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, example)) << kDoc << " lost its encrypted frame example";
    qznn::gateway::ParsedMsg msg;
    ASSERT_FALSE(qznn::gateway::parseMsg(m[2].str(), std::string("0123456789abcdef"), msg));
    EXPECT_EQ(msg.body, m[1].str());
    EXPECT_EQ(msg.req.Type, "perform");
}

}  // namespace
