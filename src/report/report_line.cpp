#include "report/report_line.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Reads an optional text member; false when it is there but no text.
bool ReadOptionalText(const json& object, const char* key, std::string* out) {
  auto member = object.find(key);
  if (member == object.end()) return true;
  if (!member->is_string()) return false;
  *out = member->get_ref<const std::string&>();
  return true;
}

bool ReadInteger(const json& object, const char* key, int64_t* out) {
  auto member = object.find(key);
  if (member == object.end()) return false;
  if (member->is_number_integer()) {
    *out = member->get<int64_t>();
    return true;
  }
  return false;
}

bool ReadHop(const json& item, IcmpHop* hop) {
  if (!item.is_object()) return false;
  auto host = item.find("Host");
  if (host == item.end() || !host->is_string()) return false;
  hop->Host = host->get_ref<const std::string&>();
  hop->Address = hop->Host;
  if (!ReadOptionalText(item, "Address", &hop->Address)) return false;
  if (auto success = item.find("Success"); success != item.end()) {
    if (!success->is_boolean()) return false;
    hop->Success = success->get<bool>();
  }
  auto loss = item.find("Loss");
  if (loss == item.end() || !loss->is_number()) return false;
  const double lossValue = loss->get<double>();
  if (!(lossValue >= 0 && lossValue <= 100)) return false;  // also refuses NaN
  hop->Loss = static_cast<float>(lossValue);
  return ReadInteger(item, "TTL", &hop->TTL) && hop->TTL >= 1 && ReadInteger(item, "Snt", &hop->Snt) &&
         ReadInteger(item, "LastTime", &hop->LastTime) && ReadInteger(item, "AvgTime", &hop->AvgTime) &&
         ReadInteger(item, "BestTime", &hop->BestTime) && ReadInteger(item, "WrstTime", &hop->WrstTime);
}

}  // namespace

Result<DecodedReport> DecodeReportLine(std::string_view line) {
  const json document = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return Error("not JSON");
  if (!document.is_object()) return Error("not a JSON object");

  DecodedReport decoded;
  MtrResult& report = decoded.report;
  auto timestamp = document.find("Timestamp");
  if (timestamp == document.end()) return Error("no Timestamp");
  if (!timestamp->is_string()) return Error("bad Timestamp");
  report.Timestamp = timestamp->get_ref<const std::string&>();
  auto time = ParseWallTime(report.Timestamp);
  if (!time) return Error("bad Timestamp");
  decoded.time = *time;

  const std::pair<const char*, std::string*> texts[] = {
      {"NodeName", &report.NodeName},     {"TargetNode", &report.TargetNode},
      {"Operator", &report.Operator},     {"SrcAddress", &report.SrcAddress},
      {"DestAddress", &report.DestAddress},
  };
  for (const auto& [key, target] : texts) {
    if (!ReadOptionalText(document, key, target)) return Error(std::string("bad ") + key);
  }

  auto hops = document.find("Hops");
  if (hops == document.end() || !hops->is_array()) return Error("no Hops");
  report.Hops.reserve(hops->size());
  for (const json& item : *hops) {
    IcmpHop hop;
    if (!ReadHop(item, &hop)) return Error("bad hop " + std::to_string(report.Hops.size() + 1));
    report.Hops.push_back(std::move(hop));
  }
  return decoded;
}
