# Read by CTest after the discovered tests of tarvo_physics_tests are defined: the tests that run
# for minutes get a time limit that holds on a loaded machine (about three times their quiet run).
# Each entry of the many-boxes table runs 2 to 4 minutes on a quiet machine.
set_tests_properties(
  LongChainTest.ManyBoxesDroppedOnALongRobotComeToRestOnIt
  LongChainTest.ManyBoxesDroppedOnALongRobotComeToRestOnIt52To55
  LongChainTest.ManyBoxesDroppedOnALongRobotComeToRestOnIt56To60
  LongChainTest.ManyBoxesDroppedOnALongRobotComeToRestOnIt61To64
  PROPERTIES TIMEOUT 1200)
