/*
 * Stores the course context of a start-class form, then logs and returns the local copy without
 * reading the store again.
 */
#include "biz/startClass.h"

#include "base/log.h"

namespace biz {

entity::CourseContext RecordStartClass(const net::LocalRequest& req) {
    // The values go in by position, so their order must match CourseContext.
    entity::CourseContext c{req.FormValue("lecturerId"), req.FormValue("courseId"),
                            req.FormValue("chapterId"),  req.FormValue("chapterStartTime"),
                            req.FormValue("token"),      req.FormValue("version")};
    entity::ClassCtxVexo.Set(c);
    base::log::println("收到开始上课请求, ClassCtxVexo json:", entity::LoggedJson(c));
    return c;
}

}  // namespace biz
