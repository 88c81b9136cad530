#pragma once
// The records built from the classroom client's command datagrams, and the process-wide class
// state and course context.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace entity {

// A data member whose shape is wrong: ends the decoding of the whole datagram.
class DecodeFault : public std::runtime_error {
public:
    DecodeFault(const std::string& where, const std::string& expected, const nlohmann::json& found);
};

class CmdEntiyInterface {
public:
    virtual ~CmdEntiyInterface() = default;
    // data is the datagram's "data" member, or nullptr when it is missing or null. Returns the
    // record's error text when there is no data; throws DecodeFault when its shape is wrong.
    virtual base::Result<> FromInterface(const nlohmann::json* data) = 0;
};

struct LoginCmdEntity final : CmdEntiyInterface {
    std::string MaxClassId, ClassId, LessonNum, Subject, Version;
    base::Result<> FromInterface(const nlohmann::json* data) override;
};

struct UpdaterCmdEntity final : CmdEntiyInterface {
    std::string Args;
    base::Result<> FromInterface(const nlohmann::json* data) override;
};

struct SciSnapshotCmdEntity final : CmdEntiyInterface {
    std::string Args;
    base::Result<> FromInterface(const nlohmann::json* data) override;
};

struct InitLiveCmdEntity final : CmdEntiyInterface {
    std::string Args;
    base::Result<> FromInterface(const nlohmann::json* data) override;
};

struct LogEntity final : CmdEntiyInterface {
    std::string Level, Info;
    base::Result<> FromInterface(const nlohmann::json* data) override;
};

// One decoded command. Data is owned; the receiver checks its kind with dynamic_cast.
struct CmdEntity {
    std::string Cmd;
    std::shared_ptr<CmdEntiyInterface> Data;
};

// A copy of the class state taken in one step.
struct ClassState {
    std::string MaxClassId, ClassId, LessonNum, Subject, Version;
    bool IsOnClass = false;
};

// "MaxClassId--ClassId--LessonNum--Subject" of a state that is on class, else empty.
std::string ContextString(const ClassState& s);

class ClassContextEntity {
public:
    void FromLoginCmdEntity(const LoginCmdEntity& l);
    // "MaxClassId--ClassId--LessonNum--Subject" while a class is on, else empty.
    std::string GetContextString() const;
    void Clear();
    void SetOnClass(bool on);
    bool IsOnClass() const;
    ClassState Snapshot() const;

private:
    mutable std::mutex m_;
    ClassState s_;
};

struct CourseContext {
    std::string LecturerId, CourseId, ChapterId, ChapterStartTime, Token, Version;
};

// The record as the log shows it: the six keys in their order, the token blanked.
std::string LoggedJson(const CourseContext& c);

// The course context of the last local start-class request; overwritten whole, never emptied.
class ClassContextVexo {
public:
    void Set(const CourseContext& c);
    CourseContext Get() const;

private:
    mutable std::mutex m_;
    CourseContext c_;
};

// One green-screen activity.
struct ActivityEntity {
    std::string Index, Duration, MicStatus;
};

// Process-wide and never destroyed.
inline ClassContextEntity& ClassCtx = *new ClassContextEntity;
inline ClassContextVexo& ClassCtxVexo = *new ClassContextVexo;

}  // namespace entity
