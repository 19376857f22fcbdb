/*
 * Pins the exact JSON text for printer snapshots and job events: member order, which unknown
 * members are written as null and which are left out, and the wire names of every job and printer
 * state.
 */
#include "worker/worker_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(WorkerJson, SnapshotWritesUnknownIdentityAsNullAndLeavesOutTheRest) {
  tp::PrinterSnapshot s;
  s.printer = "main";
  s.width_dots = 576;
  s.timestamp = 1700000000123;
  // With nothing known, vendor, model and firmware are written as null, while paper, device and
  // usb are left out entirely; state defaults to offline and online to false. printer comes first
  // and timestamp last.
  EXPECT_EQ(tp::snapshot_payload(s),
            R"({"printer":"main","online":false,"state":"offline","cover_open":false,"errors":[],)"
            R"("vendor":null,"model":null,"firmware":null,"width_dots":576,"queue":0,)"
            R"("timestamp":1700000000123})");

  s.online = true;
  s.state = tp::PrinterState::CoverOpen;
  s.paper = tp::PaperLevel::NearEnd;
  s.cover_open = true;
  s.errors = {tp::PrinterError::CoverOpen, tp::PrinterError::Cutter};
  s.vendor = "Cashino";
  s.model = "EP382";
  s.firmware = "SV2.00.01 20220824_12V";
  s.device = "/dev/usb/lp0";
  s.usb = "0fe6:811e";
  s.queue = 2;
  // Once set, paper follows state, and device and usb sit between firmware and width_dots.
  EXPECT_EQ(tp::snapshot_payload(s),
            R"({"printer":"main","online":true,"state":"cover_open","paper":"near_end",)"
            R"("cover_open":true,"errors":["cover_open","cutter"],"vendor":"Cashino",)"
            R"("model":"EP382","firmware":"SV2.00.01 20220824_12V","device":"/dev/usb/lp0",)"
            R"("usb":"0fe6:811e","width_dots":576,"queue":2,"timestamp":1700000000123})");
}

TEST(WorkerJson, JobEventLeavesOutAbsentMembers) {
  tp::JobEvent e;
  e.job_id = "r1";
  e.printer = "main";
  e.state = tp::JobState::Queued;
  e.template_id = "receipt";
  e.timestamp = 5;
  EXPECT_EQ(
      tp::job_event_payload(e),
      R"({"job_id":"r1","printer":"main","state":"queued","template":"receipt","timestamp":5})");

  e.state = tp::JobState::Failed;
  // Non-ASCII text passes through unescaped.
  e.source = "cabinet 3 — ward B";
  e.reason = "job-expired";
  e.message = "waited 600s; printer: printer-offline";
  // Optional source, reason and message sit between template and timestamp.
  EXPECT_EQ(tp::job_event_payload(e),
            R"({"job_id":"r1","printer":"main","state":"failed","template":"receipt",)"
            R"("source":"cabinet 3 — ward B","reason":"job-expired",)"
            R"("message":"waited 600s; printer: printer-offline","timestamp":5})");
  // The JSON object built by job_event_json also begins with job_id.
  EXPECT_EQ(tp::job_event_json(e).begin().key(), "job_id");
}

TEST(WorkerJson, StateNamesOnTheWire) {
  using S = tp::JobState;
  std::vector<std::string> names;
  // Lists each state explicitly, so a change to any wire name fails here.
  for (auto s : {S::Queued, S::Waiting, S::Printing, S::Done, S::Failed, S::Cancelled}) {
    names.emplace_back(tp::to_string(s));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"queued", "waiting", "printing", "done", "failed",
                                             "cancelled"}));
  using P = tp::PrinterState;
  names.clear();
  for (auto s : {P::Ready, P::Busy, P::PaperNearEnd, P::PaperOut, P::CoverOpen, P::CutterError,
                 P::Error, P::Offline}) {
    names.emplace_back(tp::to_string(s));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ready", "busy", "paper_near_end", "paper_out",
                                             "cover_open", "cutter_error", "error", "offline"}));
}

}  // namespace
