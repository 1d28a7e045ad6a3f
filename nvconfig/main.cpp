// nvconfig: shows and changes the configuration block on the unit's flash
// partition, with the device library's own core.
#include "journal_place.h"
#include "program.h"
#include "settings_file.h"
#include "unit_system.h"

int main(int argc, char** argv) {
  constexpr char kPartitionPath[] = "/dev/mtd5";
  nvconfig::UnitPartition partition(kPartitionPath, nvstore::PartitionKind::Mtd);
  nvconfig::UnitPartition as_image(kPartitionPath, nvstore::PartitionKind::Image);
  nvconfig::UnitJournalPlace journal;
  nvconfig::System system{partition.partition(), as_image.partition(), journal.place(), nvstore::kSettingsPath,
                          "/etc/nvconfig.conf"};
  return nvconfig::run_program(argc, argv, system);
}
