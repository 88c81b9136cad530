#pragma once
// The plug-in's own texts, as the GBK (code page 936) bytes the host expects.

namespace voicecheck::texts {

inline constexpr char kParseError[] = "\xb2\xce\xca\xfd\xbd\xe2\xce\xf6\xb4\xed\xce\xf3";             // 参数解析错误
inline constexpr char kContextError[] = "context\xbd\xe2\xce\xf6\xb4\xed\xce\xf3";                    // context解析错误
inline constexpr char kActivityTypeError[] = "activityType\xbd\xe2\xce\xf6\xb4\xed\xce\xf3";          // activityType解析错误
inline constexpr char kAudioEvalTypeError[] = "audioEvalType\xbd\xe2\xce\xf6\xb4\xed\xce\xf3";        // audioEvalType解析错误
inline constexpr char kAudioTestTypeError[] = "audioTestType\xbd\xe2\xce\xf6\xb4\xed\xce\xf3";        // audioTestType解析错误
inline constexpr char kStemsError[] = "stems\xbd\xe2\xce\xf6\xb4\xed\xce\xf3";                        // stems解析错误
inline constexpr char kParamsGiven[] = ",\xb4\xab\xc8\xeb\xb2\xce\xca\xfd\xa3\xba";                 // ,传入参数：
inline constexpr char kReplyKey[] = "\xb5\xf7\xd3\xc3\xbd\xe1\xb9\xfb" "ret:";                       // 调用结果ret:
inline constexpr char kRecordStarted[] = "\xbf\xaa\xca\xbc\xc2\xbc\xd2\xf4";                         // 开始录音
inline constexpr char kRecordStartFailed[] = "\xbf\xaa\xca\xbc\xc2\xbc\xd2\xf4\xca\xa7\xb0\xdc";     // 开始录音失败
inline constexpr char kRecordStopped[] = "\xcd\xa3\xd6\xb9\xc2\xbc\xd2\xf4";                         // 停止录音

}  // namespace voicecheck::texts
