/*
 * Checks how command records are filled from the JSON data of a message, and how a login turns
 * into the state of a class. The first part drives several record types through CmdEntiyInterface;
 * decode folds the ways FromInterface can end into one Outcome, so a table can cover them. The
 * second part feeds LoginCmdEntity values to a ClassContextEntity and reads them back as a joined
 * string or a snapshot, also while another thread writes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "entity/commandEntity.h"

using namespace entity;
using nlohmann::json;

namespace {
// noData is an error returned by FromInterface when there is no data part. fault is a thrown
// DecodeFault, for data with a wrong type or a missing field.
enum class Outcome { ok, noData, fault };

struct Case {
    const char* name;
    // A factory rather than an object, so each case decodes into a fresh record with no field left
    // over from another case.
    std::function<std::unique_ptr<CmdEntiyInterface>()> make;
    const char* data;  // nullptr: the member is missing
    Outcome want;
    std::string errorText;
};

Outcome decode(CmdEntiyInterface& rec, const char* data, std::string& err) {
    json j;
    if (data) j = json::parse(data);
    try {
        // A JSON null is passed on as a null pointer, the same as a missing member, so both end in
        // noData.
        auto r = rec.FromInterface(data && !j.is_null() ? &j : nullptr);
        if (!r) {
            err = r.error().text;
            return Outcome::noData;
        }
        return Outcome::ok;
    } catch (const DecodeFault& f) {
        err = f.what();
        return Outcome::fault;
    }
}

auto login = [] { return std::make_unique<LoginCmdEntity>(); };
auto updater = [] { return std::make_unique<UpdaterCmdEntity>(); };
auto sci = [] { return std::make_unique<SciSnapshotCmdEntity>(); };
auto live = [] { return std::make_unique<InitLiveCmdEntity>(); };
auto logEntity = [] { return std::make_unique<LogEntity>(); };
}  // namespace

TEST(CommandEntity, FromInterfaceTable) {
    // Login needs its four class fields as strings, though they may be empty; version may be
    // missing or null but not a number. Field names are case-sensitive, so Args does not count as
    // args. A field the record does not know, such as extra for the log, is no error.
    const char* full = R"({"maxClassId":"M1","classId":"C1","lessonNum":"3","subject":"math"})";
    Case cases[] = {
        {"login_ok", login, full, Outcome::ok, ""},
        {"login_version_null", login, R"({"maxClassId":"","classId":"","lessonNum":"","subject":"","version":null})",
         Outcome::ok, ""},
        {"login_version_number", login, R"({"maxClassId":"","classId":"","lessonNum":"","subject":"","version":2})",
         Outcome::fault, "expected string, found number"},
        {"login_class_number", login, R"({"maxClassId":"1","classId":5,"lessonNum":"3","subject":"s"})",
         Outcome::fault, "expected string, found number"},
        {"login_missing_subject", login, R"({"maxClassId":"1","classId":"2","lessonNum":"3"})", Outcome::fault,
         "login.subject"},
        {"login_no_data", login, nullptr, Outcome::noData, "登录通知没有数据体"},
        {"login_null_data", login, "null", Outcome::noData, "登录通知没有数据体"},
        {"login_data_string", login, R"("x")", Outcome::fault, "expected object, found string"},
        {"update_ok", updater, R"({"args":"-s"})", Outcome::ok, ""},
        {"update_capital_args", updater, R"({"Args":"-s"})", Outcome::fault, "updateSoftware.args"},
        {"update_no_data", updater, nullptr, Outcome::noData, "升级通知没有数据体"},
        {"sci_no_data", sci, nullptr, Outcome::noData, "理科截图指令错误"},
        {"live_no_data", live, nullptr, Outcome::noData, "初始化live参数错误"},
        {"live_args_object", live, R"({"args":{}})", Outcome::fault, "expected string, found object"},
        {"log_ok", logEntity, R"({"level":"ERROR","info":"","extra":[1]})", Outcome::ok, ""},
        {"log_no_data", logEntity, nullptr, Outcome::noData, "日志通知没有数据体"},
        {"log_info_bool", logEntity, R"({"level":"info","info":true})", Outcome::fault, "found bool"},
    };
    for (auto& c : cases) {
        auto rec = c.make();
        std::string err;
        EXPECT_EQ(decode(*rec, c.data, err), c.want) << c.name << ": " << err;
        if (!c.errorText.empty()) {
            EXPECT_NE(err.find(c.errorText), std::string::npos) << c.name << ": " << err;
        }
    }
}

TEST(CommandEntity, LoginCopiesEveryField) {
    LoginCmdEntity l;
    json j = json::parse(R"({"maxClassId":"M1","classId":"C1","lessonNum":"3","subject":"math","version":"1.2"})");
    ASSERT_TRUE(l.FromInterface(&j));
    EXPECT_EQ(l.MaxClassId, "M1");
    EXPECT_EQ(l.ClassId, "C1");
    EXPECT_EQ(l.LessonNum, "3");
    EXPECT_EQ(l.Subject, "math");
    EXPECT_EQ(l.Version, "1.2");
}

TEST(ClassContext, StartAndEndOfAClass) {
    ClassContextEntity ctx;
    EXPECT_EQ(ctx.GetContextString(), "");
    LoginCmdEntity l;
    l.MaxClassId = "M1", l.ClassId = "C1", l.LessonNum = "3", l.Subject = "math";
    ctx.FromLoginCmdEntity(l);
    EXPECT_EQ(ctx.GetContextString(), "M1--C1--3--math");

    // A login without a lesson during a class keeps it on with the new fields.
    LoginCmdEntity partial;
    partial.MaxClassId = "M2", partial.ClassId = "C2";
    ctx.FromLoginCmdEntity(partial);
    EXPECT_TRUE(ctx.IsOnClass());
    // Four fields joined by three double dashes: with lesson and subject empty, C2 is followed by
    // four dashes. The login replaces the fields as a whole, so lesson 3 of the first one does not
    // linger.
    EXPECT_EQ(ctx.GetContextString(), "M2--C2----");

    ctx.Clear();
    EXPECT_EQ(ctx.GetContextString(), "");
    // The same partial login out of class stores the fields but leaves the class off.
    ctx.FromLoginCmdEntity(partial);
    EXPECT_FALSE(ctx.IsOnClass());
    // Snapshot gives the stored fields even when no class is on, while GetContextString is empty
    // then.
    EXPECT_EQ(ctx.Snapshot().MaxClassId, "M2");
    EXPECT_EQ(ctx.GetContextString(), "");
}

TEST(ClassContext, ReadersNeverSeeAHalfWrittenClass) {
    ClassContextEntity ctx;
    LoginCmdEntity a, b;
    // The four fields of a login share one letter, so a read that mixed two writes would show both
    // A and B in one string.
    a.MaxClassId = "A", a.ClassId = "A", a.LessonNum = "A", a.Subject = "A";
    b.MaxClassId = "B", b.ClassId = "B", b.LessonNum = "B", b.Subject = "B";
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) ctx.FromLoginCmdEntity(i % 2 ? a : b);
        done = true;
    });
    while (!done) {
        std::string s = ctx.GetContextString();
        // Until the writer's first login no class is on and the string is empty, which is not a
        // torn read.
        if (s.empty()) continue;
        ASSERT_TRUE(s == "A--A--A--A" || s == "B--B--B--B") << s;
    }
    writer.join();
}
