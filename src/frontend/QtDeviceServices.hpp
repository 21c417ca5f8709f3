#pragma once
// The device services on a desktop or phone through Qt. A desktop has no share sheet: sharing
// copies the subject and text to the clipboard and says so.

#include "engine/DeviceServices.hpp"

namespace valskarn::frontend {

class QtBackend;

class QtDeviceServices : public engine::DeviceServices {
public:
    explicit QtDeviceServices(QtBackend& backend) : backend_(backend) {}

    engine::RuntimePlatform Platform() const override;
    bool BackKeyHeld() const override;
    void SetSleepTimeout(engine::SleepTimeout timeout) override;
    engine::SleepTimeout GetSleepTimeout() const override { return sleep_; }
    void OpenUrl(const std::string& url) override;
    Task<engine::ShareResult> Share(std::string subject, std::string text) override;
    Task<std::string> SavePicture(std::string name) override;
    void Quit() override;

private:
    QtBackend& backend_;
    engine::SleepTimeout sleep_ = engine::SleepTimeout::SystemSetting;
};

}  // namespace valskarn::frontend
