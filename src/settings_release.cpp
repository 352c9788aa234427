// The settings of the shipped program: the fixed values, unchanged.
#include "settings.h"

const Settings& CurrentSettings() {
  static const Settings settings;
  return settings;
}
