#include "sBizMain.h"

base::Result<> BizMng::Init(const std::string& btype) {
    bType = btype;
    return {};
}

void BizMng::Start() {}
