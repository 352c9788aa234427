// The processor report on Linux, where the program runs only for tests: nothing to tell.
#include "utils/processor.h"

namespace utils {

ProcessorReport ReadProcessorReport() { return {}; }

}  // namespace utils
