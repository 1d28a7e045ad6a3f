// nvconfig: shows and changes the configuration block on the unit's flash
// partition, with the device library's own core.
#include "nvconfig/journal_place.h"
#include "nvconfig/program.h"
#include "nvconfig/unit_system.h"
#include "nvstore/core/settings_file.h"

int main(int argc, char** argv) {
  constexpr char kPartitionPath[] = "/dev/mtd5";
  nvconfig::UnitPartition partition(kPartitionPath, nvstore::PartitionKind::Mtd);
  nvconfig::UnitPartition as_image(kPartitionPath, nvstore::PartitionKind::Image);
  nvconfig::UnitPartition named_image(kPartitionPath, nvstore::PartitionKind::Image);  // --image FILE
  nvconfig::UnitJournalPlace journal;
  nvconfig::System system{partition.partition(), as_image.partition(), named_image.image_opener(), journal.place(),
                          nvstore::kSettingsPath, "/etc/nvconfig.conf"};
  static nvconfig::Workspace blocks;  // in static storage: 40 KiB
  return nvconfig::run_program(argc, argv, system, blocks);
}
