/*
 * Turns the second hand's errors into text and holds the firmware's error table. A HandError keeps
 * its value in a variant, and message() visits it with one formatter per alternative, so the text
 * is built from the stored fields at the time of the call. The table stands apart from that: a
 * constant array which one function exposes as a span and another searches by code. Nothing here
 * links the two, so a caller holding a firmware code does the lookup itself. The array is
 * constant, so threads can read it without a lock.
 */
#include "sdk/families/hand2/errors.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/core.h>

namespace kivo::sdk::families::hand2 {

// Text has no catch-all overload, so a new alternative in HandError::Value needs a matching
// overload here for std::visit to compile.
std::string HandError::message() const {
  struct Text {
    std::string operator()(const SdkError& e) const { return fmt::format("sdk error: {}", e); }
    std::string operator()(const JointTimeout& e) const {
      return fmt::format("joint timeout: {}", e.joint);
    }
    std::string operator()(const JointOffline& e) const {
      return fmt::format("joint offline: {}", e.joint);
    }
    std::string operator()(const CalibrationFailed& e) const {
      return fmt::format("calibration failed: {} (result: {})", e.detail, e.result);
    }
    // fmt prints the std::uint8_t code as a decimal number, not as a character: joint "index/S2"
    // with code 18 gives "joint fault: index/S2, code=18".
    std::string operator()(const JointFault& e) const {
      return fmt::format("joint fault: {}, code={}", e.joint, e.code);
    }
    // The range is fixed text and has to change together with kJointCount. hand_joint_record
    // refuses index 20, which reads "invalid joint index: 20 (valid: 0..=19)".
    std::string operator()(const InvalidJointIndex& e) const {
      return fmt::format("invalid joint index: {} (valid: 0..=19)", e.index);
    }
    std::string operator()(const InvalidControlMode& e) const {
      return fmt::format("invalid control mode: {}", e.mode);
    }
    // handedness() passes on the byte it read, so 0 and an unlisted value such as 7 both appear
    // here as they came.
    std::string operator()(const NoHandedness& e) const {
      return fmt::format(
          "device reports no left/right side (handedness={}; 0=generic, 1=left, 2=right)",
          e.handedness);
    }
    // The reason arrives ready-made from the check that failed, for example validate_mit_param;
    // only the prefix is added.
    std::string operator()(const InvalidParameter& e) const {
      return fmt::format("invalid parameter: {}", e.message);
    }
    std::string operator()(const TactileStatusTimeout&) const {
      return "tactile status query timed out (state stayed Pending)";
    }
    std::string operator()(const TactileStatusInvalid&) const {
      return "tactile status returned invalid data";
    }
    std::string operator()(const PartialFailure& e) const {
      return fmt::format("partial failure: {} of {} operations failed", e.failed, e.total);
    }
  };
  return std::visit(Text{}, value_);
}

namespace {

// Severity texts, in the order of the code's top hex digit: 0 is kW, 1 is kD, 2 is kI and 3 is kF.
constexpr const char* kW = "Warning";
constexpr const char* kD = "DeferredStop";
constexpr const char* kI = "ImmediateStop";
constexpr const char* kF = "Fatal";
// Clear policy texts. In the rows below the second hex digit 0 goes with kAuto, 1 with kManual and
// 2 with kNever.
constexpr const char* kAuto = "AutoClear";
constexpr const char* kManual = "ManualClear";
constexpr const char* kNever = "NonClearable";

// Severity and policy are written out in each row, not computed from the code, so a new row must
// keep them in step by hand. For 0x2102 the digit 2 means ImmediateStop, the digit 1 ManualClear,
// and 02 is the number within that group. Rows stand in ascending code order, and the numbers skip
// the hex letters: 0x0009 is followed by 0x0010, and 0x2109 by 0x2110. The flag marks the rows
// raised by test commands.
constexpr FirmwareErrorRow kRows[] = {
    {0x0001, "TestWarning", kW, kAuto, true, "测试用警告", "测试命令触发", "无需处理，自动清除"},
    {0x0002, "TemperatureApproaching", kW, kAuto, false, "温度接近阈值", "芯片温度 > 90% 上限",
     "降低负载，等待冷却"},
    {0x0003, "Enc1ErrorRate", kW, kAuto, false, "编码器1误码率偏高", "电机侧编码器通信误码增多",
     "检查编码器接线与屏蔽"},
    {0x0004, "Enc2ErrorRate", kW, kAuto, false, "编码器2误码率偏高", "输出轴编码器通信误码增多",
     "检查编码器接线与屏蔽"},
    {0x0005, "CommCrcRateHigh", kW, kAuto, false, "通信 CRC 错误率偏高", "总线干扰或接触不良",
     "检查总线接线与终端电阻"},
    {0x0006, "BusFrameLossHigh", kW, kAuto, false, "总线丢帧率偏高", "总线负载过高或受干扰",
     "降低通信频率，检查接线"},
    {0x0007, "Stall", kW, kAuto, false, "关节堵转", "输出受阻或负载过大", "移除障碍，降低负载"},
    {0x0008, "Enc1NotCalibrated", kW, kAuto, false, "编码器1未校准", "电机侧编码器尚无校准数据",
     "执行编码器1校准"},
    {0x0009, "BootConfigUsingDefaults", kW, kAuto, false, "启动配置使用默认值",
     "存储的配置缺失或无效", "重新写入配置并保存"},
    {0x0010, "Enc1CalibFailed", kW, kAuto, false, "编码器1校准失败", "校准过程中数据异常",
     "检查电机与编码器后重新校准"},
    {0x0011, "Enc2CalibFailed", kW, kAuto, false, "编码器2校准失败", "校准过程中数据异常",
     "检查输出轴编码器后重新校准"},
    {0x0012, "Enc2NotCalibrated", kW, kAuto, false, "编码器2未校准", "输出轴编码器尚无校准数据",
     "执行编码器2校准"},
    {0x0101, "TestWarningManual", kW, kManual, true, "测试用警告（需手动清除）", "测试命令触发",
     "发送清错命令"},
    {0x1001, "TestDeferredAuto", kD, kAuto, true, "测试用延迟停机", "测试命令触发",
     "无需处理，自动清除"},
    {0x1002, "CommTimeout", kD, kAuto, false, "通信超时", "主机指令长时间未到达",
     "检查总线连接与主机发送周期"},
    {0x1003, "OverTemperature", kD, kAuto, false, "过温", "芯片温度超过上限", "停止运行，等待冷却"},
    {0x1101, "TestDeferredManual", kD, kManual, true, "测试用延迟停机（需手动清除）",
     "测试命令触发", "发送清错命令"},
    {0x1102, "PreChargeTimeout", kD, kManual, false, "预充电超时", "母线电压未在时限内建立",
     "检查电源与预充电路，清错后重试"},
    {0x1103, "BusRecoveryFailed", kD, kManual, false, "总线恢复失败", "总线错误后无法重新通信",
     "检查总线接线，清错后重试"},
    {0x2001, "TestImmediateAuto", kI, kAuto, true, "测试用立即停机", "测试命令触发",
     "无需处理，自动清除"},
    {0x2002, "Undervoltage", kI, kAuto, false, "欠压", "母线电压低于下限", "检查电源与供电线路"},
    {0x2003, "Overvoltage", kI, kAuto, false, "过压", "母线电压高于上限", "检查电源，避免反灌电压"},
    {0x2101, "TestImmediateManual", kI, kManual, true, "测试用立即停机（需手动清除）",
     "测试命令触发", "发送清错命令"},
    {0x2102, "Overcurrent", kI, kManual, false, "过流", "相电流超过保护阈值",
     "检查负载/接线，清错后重试"},
    {0x2103, "GateDriverFault", kI, kManual, false, "栅极驱动故障", "驱动芯片报告故障",
     "检查驱动电路，清错后重试"},
    {0x2104, "AdcSensorFailure", kI, kManual, false, "ADC 采样异常", "电流或电压采样失效",
     "检查采样电路，清错后重试"},
    {0x2105, "EnableRejectedNoCalib", kI, kManual, false, "使能被拒绝：未校准",
     "编码器未校准时请求使能", "先完成校准，清错后再使能"},
    {0x2106, "Enc1CommStuck", kI, kManual, false, "编码器1通信卡死", "电机侧编码器无响应",
     "检查编码器接线，清错后重试"},
    {0x2107, "Enc2CommStuck", kI, kManual, false, "编码器2通信卡死", "输出轴编码器无响应",
     "检查编码器接线，清错后重试"},
    {0x2108, "Enc1CrcPersistent", kI, kManual, false, "编码器1持续 CRC 错误",
     "电机侧编码器数据持续校验失败", "检查编码器接线与屏蔽，清错后重试"},
    {0x2109, "Enc1BitPersistent", kI, kManual, false, "编码器1持续位错误",
     "电机侧编码器状态位持续异常", "检查编码器，清错后重试"},
    {0x2110, "Enc2CrcPersistent", kI, kManual, false, "编码器2持续 CRC 错误",
     "输出轴编码器数据持续校验失败", "检查编码器接线与屏蔽，清错后重试"},
    {0x2111, "Enc2BitPersistent", kI, kManual, false, "编码器2持续位错误",
     "输出轴编码器状态位持续异常", "检查编码器，清错后重试"},
    {0x2112, "FlashEccDoubleError", kI, kManual, false, "Flash ECC 双位错误",
     "存储数据损坏且无法纠正", "重新写入配置，清错后重试"},
    {0x2113, "UnknownFaultTransition", kI, kManual, false, "未知故障状态转换",
     "状态机进入未定义转换", "清错后重试，反复出现请联系支持"},
    {0x2114, "MotorPhaseOpen", kI, kManual, false, "电机缺相", "电机相线断开或接触不良",
     "检查电机相线，清错后重试"},
    {0x3201, "TestFatal", kF, kNever, true, "测试用致命错误", "测试命令触发", "重启设备"},
    {0x3202, "MultipleOvercurrent", kF, kNever, false, "多次过流", "短时间内反复过流",
     "断电检查电机与驱动，联系支持"},
    {0x3203, "HardwareDamage", kF, kNever, false, "硬件损坏", "自检发现硬件失效",
     "停止使用，联系支持维修"},
    {0x3204, "InitFailed", kF, kNever, false, "初始化失败", "启动时外设初始化未完成",
     "重启设备，反复出现请联系支持"},
    {0x3205, "SelfCheckFail", kF, kNever, false, "自检失败", "上电自检未通过",
     "重启设备，反复出现请联系支持"},
    {0x3206, "CalibPhaseSeqMismatch", kF, kNever, false, "校准相序不匹配", "电机相序与校准数据不符",
     "检查电机接线后重新校准"},
    {0x3207, "InitGateDriverFault", kF, kNever, false, "初始化时栅极驱动故障",
     "启动时驱动芯片报告故障", "重启设备，反复出现请联系支持"},
    {0x3208, "InitCurrentCalibFailed", kF, kNever, false, "初始化时电流校准失败",
     "电流采样零点超出范围", "断电重启，反复出现请联系支持"},
    {0x3209, "InitCurrentSampleTimeout", kF, kNever, false, "初始化时电流采样超时",
     "ADC 未在时限内返回数据", "断电重启，反复出现请联系支持"},
};
// Stops the build when a row is added or dropped without updating the count. It does not notice a
// duplicate code or a wrong column.
static_assert(std::size(kRows) == 45);

}  // namespace

// The span views the static array without copying, so it stays valid for the whole run. Test rows
// are included; a caller that wants real faults only filters on is_test.
std::span<const FirmwareErrorRow> firmware_error_catalogue() { return kRows; }

// The returned pointer refers to the static table, so the caller must not free it and may keep it.
const FirmwareErrorRow* describe_firmware_error(std::uint16_t code) {
  // A linear scan over the full 16-bit code, so it does not depend on the row order, and the first
  // row would win if a code appeared twice. The code 0x000A falls in a numbering gap, reaches the
  // end and gives null.
  const auto* row = std::ranges::find(kRows, code, &FirmwareErrorRow::code);
  return row == std::end(kRows) ? nullptr : row;
}

}  // namespace kivo::sdk::families::hand2
