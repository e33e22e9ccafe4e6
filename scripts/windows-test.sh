#!/usr/bin/env bash
# The Windows half of the test command: cross-builds the launcher (building or reusing the
# Windows SDK) and runs the end-to-end suite of the real brennoch-launcher.exe under Wine.
# Usage: scripts/windows-test.sh LINUX_BUILD_DIR [WINDOWS_BUILD_DIR]
#   LINUX_BUILD_DIR holds the brennoch-publish that makes the update directories.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
linux_build=$(cd "$1" && pwd)
windows_build=${2:-$linux_build/windows-cross}

# Niced: the test command runs tests beside this build, and they keep their pace.
nice -n 10 bash "$top/scripts/windows-build.sh" "$windows_build"

# The suite's own Windows programs: the stand-in game (a windowed program, as a game is), the
# root store import, readers of resources, window styles and states and the debugger output, a
# program that stays up (a game already running), one that runs a command line exactly as
# written, and one that reads and answers installer pages and message boxes.
helpers="$windows_build/wine-e2e"
mkdir -p "$helpers"
mingw=(x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -static)
"${mingw[@]}" -mwindows "$top/tests/windows/fake_game.cpp" -o "$helpers/fake_game.exe"
"${mingw[@]}" "$top/tests/windows/import_root_ca.cpp" -o "$helpers/import_root_ca.exe" -lcrypt32
"${mingw[@]}" -municode "$top/tests/windows/read_resources.cpp" -o "$helpers/read_resources.exe" \
  -lversion -lgdi32
"${mingw[@]}" -municode "$top/tests/windows/window_style.cpp" -o "$helpers/window_style.exe"
"${mingw[@]}" -municode "$top/tests/windows/window_state.cpp" -o "$helpers/window_state.exe" -lgdi32
"${mingw[@]}" -municode "$top/tests/windows/debug_output.cpp" -o "$helpers/debug_output.exe"
"${mingw[@]}" -mwindows "$top/tests/windows/busy_program.cpp" -o "$helpers/busy_program.exe"
"${mingw[@]}" -municode "$top/tests/windows/run_command_line.cpp" -o "$helpers/run_command_line.exe"
"${mingw[@]}" -municode "$top/tests/windows/dialog.cpp" -o "$helpers/dialog.exe" -lgdi32

launch_argument=$(sed -n 's/^LAUNCHER_GAME_LAUNCH_ARGUMENT:STRING=//p' "$windows_build/CMakeCache.txt")
cases=(
  fresh_install_falls_back_to_http_and_launches
  trusted_authority_serves_over_https
  second_copy_shows_the_notice_and_leaves
  settings_live_in_documents_and_the_saved_language_is_used
  closing_during_a_slow_download_stops_it_and_the_next_start_goes_on
  launcher_updates_itself
  a_version_removes_files_and_turns_one_into_a_folder
  a_repair_fetches_the_damaged_file_by_range
  a_deleted_folder_is_restored_by_range_at_the_next_start
  a_dropped_file_the_player_changed_is_kept
  names_windows_cannot_hold_fail_the_package
  a_path_longer_than_windows_allows_installs_is_replaced_and_removed
  legacy_logs_are_removed_but_never_through_a_link
  both_executables_carry_icon_version_and_manifest
  the_taskbar_minimises_and_restores_the_window
  the_window_fits_a_small_screen_at_150_percent
  the_held_file_hint_fits_its_line_at_192_dpi
  a_start_right_after_the_game_started_finds_no_launcher
  installed_apps_shows_the_installed_version
  the_installer_installs_updates_and_uninstalls_silently
  the_running_game_is_waited_for_and_never_started_twice
  a_file_another_program_holds_stops_the_update_before_it_starts
  the_installer_keeps_to_a_subfolder_of_a_folder_with_other_files
  upgrade_and_uninstall_wait_for_the_launcher_and_the_game
  a_second_install_has_its_own_entry_and_the_last_uninstall_takes_the_settings
  the_interactive_installer_offers_the_install_and_names_what_runs
  the_interactive_uninstaller_empties_only_a_folder_it_created
  a_self_updated_launcher_is_uninstalled_whole
  a_held_game_file_is_named_and_a_second_uninstall_finishes
  a_reinstall_finds_the_saves_where_the_game_looks
  the_uninstall_removes_the_folders_the_installer_made
  a_stale_entry_does_not_keep_the_settings
  a_launcher_file_still_held_goes_at_the_next_sign_in
  the_installer_pages_at_200_percent
)
# One case after another. Each has a prefix (so a wineserver), a display, a network namespace and
# a folder of its own, but the cases wait for windows and downloads in real time, and side by side
# cases that pass alone failed: a slow download over before its window was found, a message box
# not found within its minute.
# A case gets as long as an end-to-end test of ctest: now and then a prefix's wineserver never
# ends, and the case would wait for it for ever; ended, its clean-up still runs.
failed=()
for name in "${cases[@]}"; do
  code=0
  timeout --foreground --kill-after=60 900 bash "$top/tests/e2e/wine_e2e.sh" "$name" "$windows_build" \
    "$linux_build" "$launch_argument" || code=$?
  if ((code == 124)); then
    echo "FAIL (wine $name): still running after 900 s" >&2
  fi
  ((code == 0)) || failed+=("$name")
done
if ((${#failed[@]})); then
  echo "wine e2e: ${#failed[@]} of ${#cases[@]} cases failed: ${failed[*]}" >&2
  exit 1
fi
echo "wine e2e: all ${#cases[@]} cases passed (under $(wine --version))"
