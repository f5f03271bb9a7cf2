// Every text key the pages can show has an English text. The keys are gathered from where they are
// made: the pages' script (its literals and the keys it composes), the native error tables, the
// dialogs' button sets, the quit reasons, and the literal keys in the native sources that reach the
// view. A key without a text fails with its name and where it came from.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "installer/products/ProductInstallManager.h"
#include "installer/products/tests/FakeDesktopServiceHost.h"
#include "installer/products/tests/FakeWaitClock.h"
#include "installer/products/tests/SuiteMessageLog.h"
#include "installer/types/InstallerErrors.h"
#include "installer/types/WorkflowTypes.h"
#include "ui/RecordingViewMediator.h"
#include "ui/tests/FakeWorkflowLink.h"

namespace {

namespace fs = std::filesystem;

// key -> where it was found (the first place is enough to find it again).
using Keys = std::map<std::string, std::string>;

void Add(Keys& keys, const std::string& key, const std::string& from) {
    if (!key.empty()) keys.emplace(key, from);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// en_US.json as a map; duplicate members, non-text and empty values are failures of their own.
std::map<std::string, std::string> EnglishTexts() {
    const fs::path path = fs::path(LUMARIS_UI_PAGES_DIR) / "translations" / "en_US.json";
    const std::string text = ReadFile(path);
    EXPECT_FALSE(text.empty()) << path;
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << path << ": " << errors;
    std::map<std::string, std::string> texts;
    if (!root.isObject()) return texts;
    for (const auto& name : root.getMemberNames()) {
        const Json::Value& value = root[name];
        EXPECT_TRUE(value.isString() && !value.asString().empty()) << "\"" << name << "\" has no text";
        if (value.isString()) texts[name] = value.asString();
    }
    return texts;
}

// ---- The pages' script ----------------------------------------------------------------------------

struct PageKeys {
    Keys literal;                   // every complete 'qwi.…' literal
    std::set<std::string> composed;  // prefixes of keys built as 'qwi.….' + a value from the native side
};

PageKeys PageScriptKeys() {
    const std::string script = ReadFile(fs::path(LUMARIS_UI_PAGES_DIR) / "app.js");
    EXPECT_FALSE(script.empty());
    PageKeys keys;
    static const std::regex literal(R"('(qwi(?:\.[A-Za-z0-9_]+)+)')");
    for (std::sregex_iterator it(script.begin(), script.end(), literal), end; it != end; ++it)
        Add(keys.literal, (*it)[1], "ui/pages/app.js");
    static const std::regex prefix(R"('(qwi(?:\.[A-Za-z0-9_]+)*\.)'\s*\+)");
    for (std::sregex_iterator it(script.begin(), script.end(), prefix), end; it != end; ++it)
        keys.composed.insert((*it)[1]);
    return keys;
}

// ---- The native side ------------------------------------------------------------------------------

// The installer's error table: every code, every variant of its context.
void InstallerErrorTable(Keys& keys) {
    // The workflow fills the network message before every look-up.
    std::vector<ErrorContext> contexts;
    for (int cdnState : {0, 1, 2})
        for (bool stage : {false, true})
            for (int variant = 0; variant < 3; ++variant) {
                ErrorContext c;
                NetworkErrorMessage(cdnState, stage, c.networkMessageKey, c.networkFixes);
                if (variant == 1) c.tmpAccessible = false;
                if (variant == 2) {
                    c.installKind = 1;
                    c.skipProductInstall = true;
                }
                contexts.push_back(c);
            }
    for (const auto& context : contexts)
        for (int code = -2; code <= 800; ++code)
            for (int buttons : {0, 1}) {
                const ErrorDialog d = DescribeInstallerError(code, buttons, context);
                const std::string from = "installer error " + std::to_string(code);
                Add(keys, d.messageKey, from);
                Add(keys, d.titleKey, from + " (title)");
                for (const auto& fix : d.fixes) Add(keys, fix, from + " (fix)");
                Add(keys, d.additionalDescription, from + " (additional description)");
            }
}

// The product-install error table, as the manager shows it.
void ProductErrorTable(Keys& keys) {
    for (bool appleSilicon : {false, true})
        for (int code = -2; code <= 500; ++code) {
            FakeDesktopServiceHost host;
            host.appleSilicon = appleSilicon;
            SuiteMessageLog sent;
            FakeWaitClock clock;
            ProductInstallManager manager{host, sent, clock};
            manager.handleProductError(code, "");
            for (const auto& alert : host.alerts) {
                const std::string from = "product error " + std::to_string(code);
                Add(keys, alert.messageKey, from);
                Add(keys, alert.titleKey, from + " (title)");
                for (const auto& fix : alert.fixes) Add(keys, fix, from + " (fix)");
                Add(keys, alert.additional, from + " (additional description)");
            }
        }
}

// The buttons of every button set.
std::set<std::string> ButtonWords() {
    RecordingViewMediator view;
    FakeWorkflowLink link;
    view.setWorkflowLink(&link);
    std::set<std::string> words;
    for (uint32_t buttons = 0; buttons <= 16; ++buttons) {
        const Json::Value data = view.getButtonsData(buttons);
        for (const char* member : {"primaryButtonStr", "secondaryButtonStr"})
            if (data.isMember(member)) words.insert(data[member].asString());
    }
    return words;
}

// The quit reasons of every screen, with every welcome-page choice.
std::set<std::string> QuitReasons() {
    std::set<std::string> reasons;
    for (uint32_t screen = NO_SCREEN; screen <= LAUNCH_SCREEN + 1; ++screen)
        for (bool elevation : {false, true})
            for (bool sso : {false, true}) {
                RecordingViewMediator view;
                FakeWorkflowLink link;
                view.setWorkflowLink(&link);
                view.showWelcomeScreen(elevation, sso, false);
                link.setCurrentScreen(static_cast<int>(screen));
                for (const auto& reason : view.feedbackOptions()) reasons.insert(reason);
            }
    return reasons;
}

// Literal keys in the native sources of the installer and the views (tests left out): every
// "qwi.a.b…" literal (telemetry attribute names have one part after "qwi."), and every literal
// handed to a dialog or a text look-up.
void NativeSourceKeys(Keys& keys) {
    static const std::regex textKey(R"re("(qwi(?:\.[A-Za-z0-9]+){2,})")re");
    static const std::regex call(
        R"(\b(showErrorAlert|showConfirmationAlert|showInformationAlert|showCompatibilityErrorAlert|getLocalizedString|localizedString)\s*\()");
    static const std::regex anyLiteral(R"re("((?:[^"\\]|\\.)*)")re");
    static const std::regex keyShape(R"(^[A-Za-z][A-Za-z0-9]*(\.[A-Za-z0-9]+)*$)");
    static const std::regex digits(R"(^[0-9]+$)");
    static const std::regex braces(R"(\{[^{}]*\})");
    static const std::regex suffixed(R"re(\b([A-Za-z_][A-Za-z0-9_]*)\s*\+\s*"(\.[A-Za-z0-9.]+)")re");
    const fs::path root(LUMARIS_SOURCE_DIR);
    for (const char* folder : {"installer", "ui"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const fs::path& path = entry.path();
            if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) continue;
            const std::string relative = fs::relative(path, root).string();
            if (relative.find("/tests/") != std::string::npos) continue;
            const std::string text = ReadFile(path);
            for (std::sregex_iterator it(text.begin(), text.end(), textKey), end; it != end; ++it)
                Add(keys, (*it)[1], relative);
            for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
                // The call's arguments: up to the parenthesis that closes it.
                size_t at = it->position() + it->length();
                int depth = 1;
                size_t stop = at;
                bool quoted = false;
                for (; stop < text.size() && depth > 0; ++stop) {
                    const char c = text[stop];
                    if (quoted) {
                        if (c == '\\') ++stop;
                        else if (c == '"') quoted = false;
                    } else if (c == '"') {
                        quoted = true;
                    } else if (c == '(') {
                        ++depth;
                    } else if (c == ')') {
                        --depth;
                    }
                }
                const std::string arguments = text.substr(at, stop - at);
                // <name> + ".title": the name's literal value in this file, with the suffix.
                for (std::sregex_iterator a(arguments.begin(), arguments.end(), suffixed), end; a != end; ++a) {
                    const std::regex value("\\b" + (*a)[1].str() + R"re(\s*=\s*"([^"]+)")re");
                    std::smatch assigned;
                    if (std::regex_search(text, assigned, value))
                        Add(keys, assigned[1].str() + (*a)[2].str(), relative + " (" + (*it)[1].str() + ")");
                }
                // Literals in braces are fix lists.
                std::vector<std::pair<size_t, size_t>> lists;
                for (std::sregex_iterator a(arguments.begin(), arguments.end(), braces), end; a != end; ++a)
                    lists.emplace_back(a->position(), a->position() + a->length());
                for (std::sregex_iterator a(arguments.begin(), arguments.end(), anyLiteral), end; a != end; ++a) {
                    const std::string literal = (*a)[1];
                    bool fix = false;
                    for (const auto& [begin, finish] : lists)
                        fix = fix || (size_t(a->position()) > begin && size_t(a->position()) < finish);
                    // Code texts ("703") and empty texts are not keys; ".suffix" is read above; a prefix
                    // ("qwi.menu." + a menu title) names the window's menus, not a page text.
                    if (literal.empty() || std::regex_match(literal, digits) || literal.front() == '.' ||
                        literal.back() == '.')
                        continue;
                    EXPECT_TRUE(std::regex_match(literal, keyShape))
                        << relative << ": \"" << literal << "\" handed to a dialog is not a text key";
                    Add(keys, literal, relative + " (" + (*it)[1].str() + (fix ? " fix)" : ")"));
                }
            }
        }
    }
}

bool IsSentence(const std::string& text) {
    return !text.empty() && std::isupper(static_cast<unsigned char>(text.front())) && text.back() == '.';
}

}  // namespace

TEST(TranslationKeys, EveryKeyThePagesCanShowHasAnEnglishText) {
    const auto texts = EnglishTexts();
    ASSERT_FALSE(texts.empty());

    Keys keys;
    const PageKeys page = PageScriptKeys();
    keys.insert(page.literal.begin(), page.literal.end());
    ASSERT_GT(page.literal.size(), 50u) << "the page script's keys were not found";
    InstallerErrorTable(keys);
    ProductErrorTable(keys);
    NativeSourceKeys(keys);

    // Keys the script composes from values the native side sends.
    const std::map<std::string, std::pair<std::set<std::string>, std::string>> composed = {
        {"qwi.button.", {ButtonWords(), "dialog button"}},
        {"qwi.quit.reason.", {QuitReasons(), "quit reason"}},
    };
    for (const auto& prefix : page.composed) {
        const auto found = composed.find(prefix);
        ASSERT_NE(found, composed.end()) << "ui/pages/app.js composes keys from '" << prefix
                                         << "' + a value this test does not know the source of";
        ASSERT_FALSE(found->second.first.empty()) << prefix;
        for (const auto& word : found->second.first) Add(keys, prefix + word, found->second.second);
    }
    // The ones the page composes from must all be there; a new one shows up above.
    EXPECT_EQ(page.composed.size(), composed.size());

    // Spot checks that each source was read.
    for (const char* key : {"qwi.welcome.title", "qwi.error.generic.serverUnreachable.title", "checkFirewall",
                            "product.editLocation", "qwi.button.retry", "qwi.quit.reason.NoDataCollected",
                            "qwi.installation.desc.qwd", "qwi.error.tav.insecureUrl"})
        EXPECT_EQ(keys.count(key), 1u) << key << " was not gathered";

    for (const auto& [key, from] : keys)
        EXPECT_EQ(texts.count(key), 1u) << "no English text for \"" << key << "\" (from " << from << ")";
}

// Fix lists, additional descriptions and dialog bodies read as sentences, not as keys.
TEST(TranslationKeys, DialogListsReadAsSentences) {
    const auto texts = EnglishTexts();
    Keys fixes;
    InstallerErrorTable(fixes);
    ProductErrorTable(fixes);
    NativeSourceKeys(fixes);
    size_t checked = 0;
    for (const auto& [key, from] : fixes) {
        if (from.find("fix)") == std::string::npos && from.find("(additional description)") == std::string::npos)
            continue;
        const auto text = texts.find(key);
        if (text == texts.end()) continue;  // reported by the test above
        ++checked;
        EXPECT_TRUE(IsSentence(text->second)) << key << ": \"" << text->second << "\"";
        EXPECT_EQ(text->second.find(key), std::string::npos) << key << " shows its key";
    }
    EXPECT_GE(checked, 14u);
}
