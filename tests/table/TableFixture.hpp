#pragma once
// The table screen without a window: a real room on an in-process server, the screen opened on
// a headless engine, room documents written straight into the store, and what the screen shows.

#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/json.hpp>

#include <filesystem>

#include "app/PrefsStore.hpp"
#include "engine/Headless.hpp"
#include "model/RoomBuilder.hpp"
#include "platform/CloudApp.hpp"
#include "rooms/RoomTestKit.hpp"
#include "table/RealTimeGamePlayManager.hpp"
#include "table/TableFlow.hpp"
#include "voice/VoiceManager.hpp"

namespace valskarn::table::testing {

namespace fs = std::filesystem;
using model::testing::RoomBuilder;
using valskarn::testing::TestWorld;

// A room made by a host device; the local device joins it (or is the host) and opens the table.
class TableFixture : public ::testing::Test {
protected:
    TableFixture() = default;
    TableFixture(valskarn::testing::Transport transport, valskarn::testing::WorldOptions options)
        : world(transport, options) {}

    void SetUp() override {
        prefsDir = fs::temp_directory_path() /
                   ("valskarn-table-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(prefsDir);
    }
    void TearDown() override { fs::remove_all(prefsDir); }

    DeviceContext& Device(const std::string& name) {
        auto& device =
            world.AddDevice(name, {.PreferencesFile = prefsDir / name / "preferences.json"});
        auto prefs = app::PrefsStore::Instance(device);
        prefs->SetInt(app::PrefKeys::NewUser, 1);  // the first-game help stays shut
        prefs->SetString(app::PrefKeys::SelectedLocale, language);
        return device;
    }

    // Opens the table for `local`: the host's room, joined unless `local` is the host.
    void Open(bool localOwnsTheRoom) {
        host = &Device("host");
        roomId = valskarn::testing::CreateRoom(world, *host, "HOST");
        hostId = valskarn::testing::Rooms(*host)->userId();
        local = localOwnsTheRoom ? host : &Device("local");
        if (!localOwnsTheRoom) {
            ASSERT_EQ(valskarn::testing::Join(world, *local, roomId, "LOCAL"),
                      model::RoomJoinStatus::SUCCESS);
        }
        localId = valskarn::testing::Rooms(*local)->userId();
        app = std::make_unique<engine::HeadlessApp>(*local);
        RegisterTableControllers(app->Controllers());
        if (withVoiceControls) {
            RegisterTableVoiceControls(app->Controllers());
        }
        app->Open(SceneName);
        ASSERT_TRUE(Settle([&] { return Screen() && Screen()->room().has_value(); }));
    }

    RealTimeGamePlayManager* Screen() {
        return app->GetEngine().FindController<RealTimeGamePlayManager>();
    }

    bool Settle(const std::function<bool()>& done) {
        return world.PumpUntil([&] {
            app->Step();
            return done();
        });
    }
    // Runs frames until the screen has drawn the document version now stored.
    void Show(model::Room room) {
        room.RoomId = roomId;
        Put(model::ToJson(room).as_object());
    }
    void Put(boost::json::object data) {
        const auto before = logs().Count(LogLevel::Info, "New room data arrived");
        valskarn::testing::PutDocument(world, roomId, std::move(data));
        ASSERT_TRUE(
            Settle([&] { return logs().Count(LogLevel::Info, "New room data arrived") > before; }));
        app->Step();
    }
    // A room of `n` from RoomBuilder, with user `as` played by the local device and u0 by the
    // host (when `as` is not u0).
    model::Room Cast(RoomBuilder builder, const std::string& as) {
        std::string text = boost::json::serialize(model::ToJson(builder.Build()));
        Replace(text, "\"" + as + "\"", "\"" + localId + "\"");
        if (as != "u0") {
            Replace(text, "\"u0\"", "\"" + hostId + "\"");
        }
        return model::RoomFromJson(boost::json::parse(text));
    }
    static void Replace(std::string& text, const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }

    engine::Element& Get(const std::string& path) { return app->Get(path); }
    Seat& SeatOf(std::int32_t index, std::int32_t n) {
        return *Screen()->Seats().SeatAtIndex(index, n);
    }
    MemoryLogSink& logs() { return world.LogOf(*local); }
    // The table's own errors: the voice controls log their failed login (no voice server here)
    // at a frame time of their own.
    std::size_t TableErrors() {
        std::size_t count = 0;
        for (const auto& line : logs().Lines(LogLevel::Error)) {
            count += line.rfind(voice::VoiceManager::LogPrefix, 0) != 0;
        }
        return count;
    }

    std::string language = "en";
    // The voice controls, as the app registers them beside the table.
    bool withVoiceControls = false;
    fs::path prefsDir;
    TestWorld world;
    DeviceContext* host = nullptr;
    DeviceContext* local = nullptr;
    std::string roomId;
    std::string hostId;
    std::string localId;
    std::unique_ptr<engine::HeadlessApp> app;
};

}  // namespace valskarn::table::testing
