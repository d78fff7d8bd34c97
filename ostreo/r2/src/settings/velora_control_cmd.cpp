#include "ostreo/r2/src/settings/velora_control_cmd.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "ostreo/r2/src/settings/lenient_json.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string stringMember(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON number cut toward zero; -1 when absent or not a number.
int64_t millisMember(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return -1;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
            return std::numeric_limits<int64_t>::max();
        }
        return it->get<int64_t>();
    }
    if (it->is_number_float()) {
        double v = std::trunc(it->get<double>());
        if (std::isnan(v)) return -1;
        if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
        if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(v);
    }
    return -1;
}

}  // namespace

VeloraControlCmd::VeloraControlCmd(ClockMs clock) : mClock(clock ? std::move(clock) : ClockMs(steadyNowMs)) {}

std::shared_ptr<VeloraControlCmd> VeloraControlCmd::parseCmd(const std::string& text, ClockMs clock) {
    auto cmd = std::make_shared<VeloraControlCmd>(std::move(clock));
    const nlohmann::json object = readJsonObjectLenient(text);
    cmd->mControlCmd = stringMember(object, "control_cmd");
    cmd->mVeloraStr = stringMember(object, "velora_str");
    cmd->mSeek.waitTimeMs = millisMember(object, "seek_wait_time_ms");
    cmd->mRebuffer.waitTimeMs = millisMember(object, "rebuffer_wait_time_ms");
    VLOGD("controlCmd:%s, veloraStr:%s, seekWait:%lld, rebufferWait:%lld", cmd->mControlCmd.c_str(),
          cmd->mVeloraStr.c_str(), static_cast<long long>(cmd->mSeek.waitTimeMs),
          static_cast<long long>(cmd->mRebuffer.waitTimeMs));
    return cmd;
}

VeloraControlCmd::Control* VeloraControlCmd::controlFor(BufferType type) {
    if (type == BUFFER_TYPE_SEEK) return &mSeek;
    if (type == BUFFER_TYPE_REBUFFER) return &mRebuffer;
    return nullptr;
}

const VeloraControlCmd::Control* VeloraControlCmd::controlFor(BufferType type) const {
    return const_cast<VeloraControlCmd*>(this)->controlFor(type);
}

std::string VeloraControlCmd::getVeloraStr() const {
    std::lock_guard lock(mLock);
    return mVeloraStr;
}

int64_t VeloraControlCmd::getBufferWaitTimeMs(BufferType type) const {
    std::lock_guard lock(mLock);
    const Control* control = controlFor(type);
    return control && control->state == CONTROL_STATE_IDLE ? control->waitTimeMs : -1;
}

int64_t VeloraControlCmd::getBufferStartTimeMs(BufferType type) const {
    std::lock_guard lock(mLock);
    const Control* control = controlFor(type);
    return control ? control->startTimeMs : -1;
}

void VeloraControlCmd::notifyVeloraStrSet() {
    std::lock_guard lock(mLock);
    mVeloraStrState = 2;
}

void VeloraControlCmd::notifyBufferControlStart(BufferType type, int64_t nowMs) {
    std::lock_guard lock(mLock);
    Control* control = controlFor(type);
    if (control == nullptr || control->state != CONTROL_STATE_IDLE) return;
    control->startTimeMs = nowMs;
    control->state = CONTROL_STATE_WAITING;
    if (type == BUFFER_TYPE_SEEK) {
        VLOGD("mSeekWaitStartTimeMs: %lld", static_cast<long long>(nowMs));
    } else {
        VLOGD("mRebufferWaitStartTimeMs: %lld", static_cast<long long>(nowMs));
    }
}

void VeloraControlCmd::notifyBufferControlEnd(BufferType type, ControlState endState, int64_t nowMs) {
    std::lock_guard lock(mLock);
    Control* control = controlFor(type);
    if (control == nullptr || control->state != CONTROL_STATE_WAITING) return;
    control->waitTimeMs = -1;
    control->effectDurMs = turbo::saturatingSubUs(nowMs, control->startTimeMs);
    control->state = endState;
    if (type == BUFFER_TYPE_SEEK) {
        VLOGD("mSeekControlState:%d, mSeekWaitEffectDurMs:%lld", control->state,
              static_cast<long long>(control->effectDurMs));
    } else {
        VLOGD("mRebufferControlState:%d, mRebufferWaitEffectDurMs:%lld", control->state,
              static_cast<long long>(control->effectDurMs));
    }
}

void VeloraControlCmd::notifyPlayableDurMsWhenCmdSet(int64_t ms) {
    std::lock_guard lock(mLock);
    mPlayableDurMsWhenCmdSet = ms;
}

void VeloraControlCmd::notifyCurrentBufferTimeWhenStat(int64_t value) {
    std::lock_guard lock(mLock);
    mCurrentBufferTimeWhenStat = value;
}

std::string VeloraControlCmd::outcome(const Control& control) const {
    switch (control.state) {
        case CONTROL_STATE_ENDED_BY_SEEK:
            return std::to_string(control.effectDurMs) + "_2";
        case CONTROL_STATE_ENDED:
            return std::to_string(control.effectDurMs) + "_1";
        default:
            if (control.startTimeMs > 0) {
                return std::to_string(turbo::saturatingSubUs(mClock(), control.startTimeMs)) + "_0";
            }
            return "-1";
    }
}

std::string VeloraControlCmd::getStatResult() const {
    std::lock_guard lock(mLock);
    std::string result = "cid:" + mControlCmd;
    result += mVeloraStrState == 2 ? "&vlstr:1" : "&vlstr:-1";
    result += "&pat:" + std::to_string(mPlayableDurMsWhenCmdSet);
    if (mSeek.waitTimeMs > 0 || mSeek.effectDurMs > 0) result += "&sew:" + outcome(mSeek);
    if (mRebuffer.waitTimeMs > 0 || mRebuffer.effectDurMs > 0) result += "&rebw:" + outcome(mRebuffer);
    if (mCurrentBufferTimeWhenStat >= 0) result += "&cbt:" + std::to_string(mCurrentBufferTimeWhenStat);
    return result;
}

}  // namespace velora
