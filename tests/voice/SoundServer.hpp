#pragma once
// A private PulseAudio server for the tests that need a real one: its own runtime directory,
// anonymous access on its own socket, no system daemon, no D-Bus, no sound card. Its default
// microphone and speaker are pipes: what a test writes into MicrophonePipe() is what the app
// captures, and what the app plays comes out of SpeakerPipe(), both as 48 kHz stereo 16-bit.
// Starting it points this process's PulseAudio clients (Qt Multimedia among them) at it, so it
// must be started before Qt first looks at the audio devices.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace valskarn::voice::testing {

class SoundServer {
public:
    SoundServer() = default;
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Starts the server and waits until it takes connections; false, with Reason() saying why,
    // when it cannot.
    bool Start();
    void Stop();
    const std::string& Reason() const { return reason_; }
    std::filesystem::path MicrophonePipe() const { return dir_ / "microphone"; }
    std::filesystem::path SpeakerPipe() const { return dir_ / "speaker"; }

private:
    std::string LogTail() const;

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::string reason_;
};

}  // namespace valskarn::voice::testing
