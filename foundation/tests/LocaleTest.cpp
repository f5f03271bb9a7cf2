/*
 * Checks how language tags become one of the supported locales. GetPreferredLocale reads the
 * user's language list and current locale, which the first test sets through a ProfileScope;
 * LookupSupportedLocale takes a single tag and needs no profile.
 */
#include "foundation/Locale.h"

#include <gtest/gtest.h>

#include "testing/support/ProfileScope.h"

using lumaris::testing::ProfileScope;

TEST(Locale, PreferredLocaleFromTheUsersLanguages) {
    struct Row {
        std::vector<const char*> languages;
        const char* currentLocale;
        const char* expected;
    };
    // Languages are tried in order: "sw" has no match, so "fr-CH" decides and "de" is not reached.
    // A bare "ar" depends on the current locale, fr_MA for Morocco, Algeria and Tunisia but en_AE
    // for ar_SA, while the full tag "ar-SA" ends at en_US. An empty list gives en_US whatever the
    // current locale.
    const Row rows[] = {
        {{"de-AT"}, "de_AT", "de_DE"},
        {{"de"}, "de_DE", "de_DE"},
        {{"zh-Hant-TW"}, "zh_TW", "zh_TW"},
        {{"zh-Hans-CN"}, "zh_CN", "zh_CN"},
        {{"zh-HK"}, "zh_HK", "zh_TW"},
        {{"pt-PT"}, "pt_PT", "pt_BR"},
        {{"es-419"}, "es_MX", "es_ES"},
        {{"en-GB"}, "en_GB", "en_GB"},
        {{"fr_CA"}, "fr_CA", "fr_CA"},
        {{"ar"}, "ar_SA", "en_AE"},
        {{"ar"}, "ar_MA", "fr_MA"},
        {{"AR"}, "ar_dz", "fr_MA"},
        {{"ar"}, "ar_TN", "fr_MA"},
        {{"he"}, "he_IL", "en_IL"},
        {{"sw"}, "sw_KE", "en_US"},
        {{"sw", "fr-CH", "de"}, "sw_KE", "fr_FR"},
        {{"sw", "he", "de"}, "sw_KE", "en_IL"},
        {{"ar-SA"}, "ar_SA", "en_US"},
        {{}, "de_DE", "en_US"},
    };
    ProfileScope profile;
    for (const Row& row : rows) {
        Json::Value update;
        update["preferredLanguages"] = Json::Value(Json::arrayValue);
        std::string trace;
        for (const char* tag : row.languages) {
            update["preferredLanguages"].append(tag);
            trace += std::string(tag) + " ";
        }
        update["currentLocale"] = row.currentLocale;
        profile.Update(update);
        SCOPED_TRACE(trace + row.currentLocale);
        std::string out = "unchanged";
        // The default counts as success too, so the result is true for every row.
        EXPECT_TRUE(OOBEUtils::GetPreferredLocale(out));
        EXPECT_EQ(out, row.expected);
    }
}

TEST(Locale, LookupWithFallbacks) {
    // Separator and case do not matter. Extra parts are dropped, and an unknown region falls back
    // to the language: "en_ZZ_extra" gives en_US.
    const std::pair<const char*, const char*> hits[] = {
        {"cs_CZ", "cs_CZ"},       {"cs-cz", "cs_CZ"},
        {"cs_cz", "cs_CZ"},       {"CS-CZ", "cs_CZ"},
        {"es-la", "es_LA"},       {"nb", "nb_NO"},
        {"zh_hk", "zh_TW"},       {"zh-Hans", "zh_CN"},
        {"uk-UA-x", "uk_UA"},     {"ja-JP-u-ca-japanese", "ja_JP"},
        {"en_ZZ_extra", "en_US"}, {"zh-TW-x", "zh_TW"},
    };
    for (const auto& [tag, locale] : hits) {
        std::string out;
        EXPECT_TRUE(OOBEUtils::LookupSupportedLocale(tag, out)) << tag;
        EXPECT_EQ(out, locale) << tag;
    }
    // "ar" and "he" miss here, so their mapping belongs to GetPreferredLocale alone.
    for (const char* miss : {"sw", "", "xx-YY", "x_y", "ar", "he"}) {
        std::string out = "unchanged";
        EXPECT_FALSE(OOBEUtils::LookupSupportedLocale(miss, out)) << miss;
        EXPECT_EQ(out, "unchanged") << miss;
    }
}
