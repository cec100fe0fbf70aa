#include "telvar/nlopt_status.hpp"

#include <nlopt.h>

namespace kivo::telvar {

std::optional<std::string_view> nlopt_result_name(int code) {
  switch (code) {
    case NLOPT_SUCCESS:
      return "Success";
    case NLOPT_STOPVAL_REACHED:
      return "StopValReached";
    case NLOPT_FTOL_REACHED:
      return "FtolReached";
    case NLOPT_XTOL_REACHED:
      return "XtolReached";
    case NLOPT_MAXEVAL_REACHED:
      return "MaxEvalReached";
    case NLOPT_MAXTIME_REACHED:
      return "MaxTimeReached";
    case NLOPT_FAILURE:
      return "Failure";
    case NLOPT_INVALID_ARGS:
      return "InvalidArgs";
    case NLOPT_OUT_OF_MEMORY:
      return "OutOfMemory";
    case NLOPT_ROUNDOFF_LIMITED:
      return "RoundoffLimited";
    case NLOPT_FORCED_STOP:
      return "ForcedStop";
    default:
      return std::nullopt;
  }
}

}  // namespace kivo::telvar
