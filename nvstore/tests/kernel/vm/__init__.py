"""What the VM harnesses (run, powercut) share: the machine, the host's
checked steps, the guest's initramfs, its console and its system calls."""
