// ai_result_files: pending AI result files. Only the state object's type
// exists so far.
#pragma once

namespace corvane_zozi_lib::ai_result_files {

class AiResultFileState {};

}  // namespace corvane_zozi_lib::ai_result_files
