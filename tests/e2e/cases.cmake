# The end-to-end cases of the suite's Windows program (e2e.cpp), each a test
# of its own: the one list of them, which the build writes into e2e_cases.h
# for the program and from which both CTest registrations (the Windows build's
# own, tests/e2e/CMakeLists.txt, and the host build's, e2e.cmake) make their
# tests.
set(QM2_E2E_CASES
  tail_reaches_the_game_byte_for_byte
  game_status_does_not_become_the_launchers
  a_game_that_cannot_start_is_reported
  a_file_that_is_no_program_is_reported
  names_outside_the_ansi_code_page_reach_the_game
  only_the_exact_continue_button_is_pressed_again_and_again
  the_dialog_closes_on_the_click
  error_windows_the_system_builds_end_with_continue
  a_window_of_another_process_is_pressed
  a_hung_window_does_not_hold_the_launcher
  a_window_rebuilt_every_few_milliseconds
  long_command_lines
  a_game_killed_from_outside
  windows_destroyed_mid_walk_hundreds_of_times
  a_thousand_descendants)
# Where 32-bit programs run emulated, and each start of a 32-bit launcher
# takes a minute or more, its builds run these alone: they prove the file
# itself (its start-up, its failure box, its manifest, its walk of an error
# window that the system builds).
set(QM2_E2E_EMULATED_CASES
  tail_reaches_the_game_byte_for_byte
  a_game_that_cannot_start_is_reported
  a_file_that_is_no_program_is_reported
  names_outside_the_ansi_code_page_reach_the_game
  the_dialog_closes_on_the_click
  error_windows_the_system_builds_end_with_continue)
