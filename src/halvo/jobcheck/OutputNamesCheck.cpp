#include "jobcheck/OutputNamesCheck.h"

#include "jobcheck/NamedFiles.h"
#include "llog.h"
#include "model/StitchParam.h"

namespace output_names {

bool noneIsNamed(const StitchParam& param, const std::string& paramFile) {
  named_files::Index inputs(named_files::inputs(param, paramFile));
  bool ok = true;
  for (const named_files::Named& output : named_files::outputs(param)) {
    const named_files::Named* input = inputs.find(output.path);
    if (!input) continue;
    // One ERROR per output: a photo named in several groups is one fault.
    LLOG(ERROR) << "the output " << output.shown << " is the " << input->role << " " << input->path
                << "; it would be overwritten";
    ok = false;
  }
  return ok;
}

}  // namespace output_names
