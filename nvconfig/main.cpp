// nvconfig: shows and changes the configuration block on the unit's flash
// partition, with the device library's own core.
#include "program.h"
#include "unit_system.h"

int main(int argc, char** argv) {
  nvconfig::MtdPartition partition("/dev/mtd5");
  nvconfig::JournalDirectory journal;
  nvconfig::System system{partition.partition(), journal.place(), "/etc/nvconfig.conf"};
  return nvconfig::run_program(argc, argv, system);
}
