# The import of the VBoxManage stand-in (see VBoxManage for its state files). Sourced, not run.
# shellcheck shell=bash

# One of the import's progress runs on standard error, "0%...10%..." up to "100%"; with
# hold, it waits at 50% while the hold-import marker exists.
progress_run() {
  local pause step
  pause=$(cat "$STANDIN_STATE/import-pause" 2>/dev/null || echo 0.05)
  for step in 0 10 20 30 40 50 60 70 80 90; do
    printf '%d%%...' "$step" >&2
    sleep "$pause"
    if [ "${1:-}" = hold ] && [ "$step" = 50 ]; then
      while [ -e "$STANDIN_STATE/hold-import" ]; do sleep 0.05; done
    fi
  done
  printf '100%%\n' >&2
}

# standin_import FILE: imports the appliance file as VBoxManage import does: a progress run
# while it reads the appliance, "Interpreting FILE..." and "OK.", the appliance's description
# on standard output, a second progress run while it makes the VM's folder in the default
# machine folder (a disk, then the .vbox), and the closing line; cancelled on SIGINT or
# SIGTERM, with a rollback of about a second.
standin_import() {
  local file="$1" vm_dir="" name="" members ovf folder
  # Cancelled: the progress run ends, and the import is rolled back, which takes a moment.
  # shellcheck disable=SC2317 # run by the trap below
  cancel() {
    echo "CANCELED" >&2
    sleep 1
    [ -n "$vm_dir" ] && rm -rf "$vm_dir"
    echo "VBoxManage: error: Appliance import failed" >&2
    : >"$STANDIN_STATE/import-rolled-back"
    exit 1
  }
  trap cancel INT TERM
  echo "$$" >"$STANDIN_STATE/import.pid"
  progress_run
  standin_fail VBoxManage-import
  if [ ! -f "$file" ]; then
    echo "VBoxManage: error: Appliance file not found: $file" >&2
    exit 1
  fi
  name=""
  if members=$(tar -tf "$file" 2>/dev/null); then
    ovf=$(printf '%s\n' "$members" | grep -m 1 '\.ovf$' || true)
    [ -n "$ovf" ] && name=$(tar -xOf "$file" "$ovf" |
      sed -n 's/.*<VirtualSystem ovf:id="\([^"]*\)".*/\1/p' | head -n 1)
  fi
  if [ -z "$name" ]; then
    echo "VBoxManage: error: Appliance read failed: $file is not a complete appliance" >&2
    exit 1
  fi
  if untranslated; then
    echo "Interpreting $file..." >&2
  else
    echo "Interprétation de $file..." >&2
  fi
  echo "OK." >&2
  echo "Virtual system 0:"
  printf ' 0: Suggested VM name "%s"\n    (change with "--vsys 0 --vmname <name>")\n' "$name"
  folder=$(machine_folder)
  if [ -e "$folder/$name/$name.vbox" ]; then
    printf '0%%...\n' >&2
    echo "VBoxManage: error: Appliance import failed" >&2
    echo "VBoxManage: error: Machine settings file '$folder/$name/$name.vbox' already exists" >&2
    echo "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MachineWrap, interface IMachine" >&2
    exit 1
  fi
  if [ -e "$folder/$name/$name-disk001.vmdk" ]; then
    printf '0%%...\n' >&2
    echo "VBoxManage: error: Appliance import failed" >&2
    echo "VBoxManage: error: Could not create the imported medium '$folder/$name/$name-disk001.vmdk'." >&2
    echo "VMDK: cannot create image '$folder/$name/$name-disk001.vmdk' (VERR_ALREADY_EXISTS)" >&2
    exit 1
  fi
  vm_dir="$folder/$name"
  mkdir -p "$vm_dir"
  : >"$vm_dir/$name-disk001.vmdk"
  progress_run hold
  printf '<VirtualBox/>\n' >"$vm_dir/$name.vbox"
  trap - INT TERM
  if untranslated; then
    echo "Successfully imported the appliance."
  else
    echo "L'appliance a été importée avec succès."
  fi
  printf '%s\n' "$name" >>"$STANDIN_STATE/vms"
  register_vm_nics "$name"
}
