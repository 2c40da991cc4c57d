// What the tests that send takes to a loopback cloud endpoint share: the
// consent the program asks for first and the environment naming the endpoint.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <palavo/config/settings/user_settings.h>
#include <palavo/testing/testing.h>

namespace palavo::cli::tests {

// Saves "granted" cloud consent in the settings of the data folder.
inline void grant_cloud_consent(std::filesystem::path const& data)
{
    palavo::testing::ScopedEnv env("PALAVO_DATA_DIR", data.string());
    palavo::config::UserSettings settings;
    settings.cloud_consent = "granted";
    ASSERT_TRUE(settings.save());
}

// The file transcription endpoint at `url` with a test key.
inline std::vector<std::string> cloud_file_env(std::string const& url)
{
    return { "STT_FILE_ENDPOINT=" + url, "STT_FILE_API_KEY=sk-test-key-123" };
}

} // namespace palavo::cli::tests
