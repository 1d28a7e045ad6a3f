// nvconfig: shows and changes the configuration block on the unit's flash
// partition, with the device library's own core.
#include "journal_place.h"
#include "program.h"
#include "settings_file.h"
#include "unit_system.h"

int main(int argc, char** argv) {
  nvconfig::MtdPartition partition("/dev/mtd5");
  nvconfig::UnitJournalPlace journal;
  nvconfig::System system{partition.partition(), journal.place(), nvstore::kSettingsPath, "/etc/nvconfig.conf"};
  return nvconfig::run_program(argc, argv, system);
}
