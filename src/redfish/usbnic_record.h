// The record of a USB-NIC that a process switches on from off and has not
// switched off again: the process ID and the process's start time, in one file
// beside the runner's other run records. It is written, and synced, before the
// switch-on is sent, so that the USB-NIC is never on by a process's doing
// without its record; it goes once the switch-on is known not to have
// happened or has been undone. A run that is killed before its end leaves the
// record behind; a later run that finds the USB-NIC on and the recorded
// process gone takes the switch-on over and switches the USB-NIC off at its
// own end, as if it had switched it on itself (found off, the record goes).
//
// The record's folder is opened once, following a symbolic link on the way
// only when root alone could have made or replaced it (any other is refused
// with a trace line), and the record is read, written and removed relative to
// it, never through a link under its name. Changes hold the record's lock: a
// file beside it, "<record>.lock", that only root can open (so no other user
// can hold it), waited for at most 2 s on the clock, whatever waits the call
// runs in and whether a stop came.
#pragma once

#include <string>

namespace quon::redfish {

// Whom the record names.
enum class UsbnicRecordOwner {
    kNone,          // no record, or one that is not a record of ours
    kThisProcess,   // this process switched the USB-NIC on
    kLiveProcess,   // another process that still runs switched it on
    kEndedProcess,  // a process that has ended switched it on and left it so
};

// Records this process as the one that switches the USB-NIC on: called
// before the switch-on is sent. The file is made afresh, synced and renamed
// over the name (whatever stood under it is replaced, never written through),
// mode 0600, and its folder synced; false when it could not be written
// whole, synced and renamed into place, and then `why` (when given) says
// which file and why ("its record PATH could not be written: CAUSE"): no
// switch-on is sent without its record. `why` stays empty when the record's
// folder does not exist at all (a program linking the library on a host
// without the runner's folders): there is no record to keep there, and the
// switch-on goes ahead as it always did. A lock that is not had within its
// wait does not keep the record from being written: no switch-on may go
// unrecorded for what another process holds.
bool NoteUsbnicSwitchOn(std::string* why = nullptr);

// A switch-on that was not sent because its record could not be written:
// kept for the runner, which says why on the console. Taken once: the same
// text refused again is not handed out a second time.
void NoteSwitchOnRefused(const std::string& why);
std::string TakeSwitchOnRefusal();

// Removes the record: the USB-NIC is off again, or this process's switch-on
// did not take. Removed even when the lock could not be had in time: no
// record of a switch-on may outlive it.
void ClearUsbnicRecord();

// Reads the record and tells whether the process it names still runs (the
// same process ID with the same start time, not a zombie).
UsbnicRecordOwner ReadUsbnicRecordOwner();

// For a USB-NIC found off: a record left by a process that has ended has
// nothing left to undo and goes, so that it can never be taken for a later
// switch-on that was not ours.
void ForgetRecordOfEndedProcess();

// For a USB-NIC found on: when the record names a process that has ended, it
// is rewritten to name this process, which then switches the USB-NIC off at
// its end. Reading, checking and rewriting hold the record's lock,
// so of two processes only one takes the switch-on over; true for that one.
bool TakeOverRecordOfEndedProcess();

}  // namespace quon::redfish
