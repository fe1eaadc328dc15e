# Read by CTest after each test folder's discovered tests (TEST_INCLUDE_FILES, registered by
# halvexon_order_slow_tests_first): gives the slowest tests their cost, so that a parallel run
# starts them first. Without it a fresh build directory (CTest keeps the costs of earlier runs
# in Testing/Temporary/CTestCostData.txt, a fresh one has none) starts them wherever they come
# in the list, and a run can end with one of them going on alone on an otherwise idle machine.
#
# The most seconds a test took in any stage (Release, AddressSanitizer, ThreadSanitizer) of a
# cold CI run on 2 cores; only the order matters. A test is named without the parameter
# comment GoogleTest appends to some names.
set(halvexon_slow_tests
    "73 Chained.ClockDriftOfAHundredPpmForHalfAnHourNeedsNoResync"
    "61 SecondUser.CannotStopTheAudioServerTheEngineOrTheMetering"
    "51 ReplayedTimeline.JumpsAndLoopsCountEveryWindowOnce"
    "42 ReplayThroughHost.JumpsAndLoopsCountEveryWindowOnce"
    "41 Ebur128Reference.WindowsAndBlocksOfTheEbuProgrammesMatchAPlainComputation"
    "39 WrapperState.Vst3RefusesADamagedPrivateSectionAndOversizedStates"
    "38 WrapperState.BothWrappersKeepTheLargestStateThePluginWrites"
    "37 Rates/EbuProgrammes.IntegratedLoudnessRangeAndTruePeakAsTheWindowShowsThem/LV2_48000"
    "35 WrapperState.Lv2TakesStatesUpToTheLimitAndNoLarger"
    "35 Rates/EbuProgrammes.IntegratedLoudnessRangeAndTruePeakAsTheWindowShowsThem/VST3_44100"
    "29 JackChain.ChosenJackPlaybackDeviceGetsThePlayedFileSampleContinuousAtAConstantLag"
    "28 HostSpeeds/EveryBlockMeasured.IntegratedEqualsTheFilesValue/StoppedRealTime"
    "28 HostSpeeds/EveryBlockMeasured.IntegratedEqualsTheFilesValue/PlayingRealTime"
    "27 FinalReadings.SameOnEveryRunSpeedAndBlockSizeAndEqualToTheReference"
    "27 ClassifierKernels.ResampledFramesAndTheirMeasuresAgreeWithThePlainLoopsToTheBitOverSpeechAndMusic"
    "27 AnalyzerTeardown.OnTheHostsThreadNoTimerCallbackOutlivesTheAnalyzer"
    "22 TimelinePasses.ReplayedStretchesCountOnceAsOnePassCountsThem"
    "22 ClientFixture.AnnounceStopsWhileAClientIsRegisteredAndTheBeaconFileKeepsBeingWritten"
    "21 Install.IntoADestdirAndOutAgainWithTheInstalledScript"
    "20 ProcessorTeardown.OnTheHostsThreadNoTimerCallbackOutlivesTheMeter"
    "19 LeqEngine.MWeightingCurveIsTheSameAtEveryRate"
    "16 Heartbeat.SilenceDropsTheClientAfterTenSecondsAndStrangersChangeNothing"
    "13 DashboardInTheEditor.TheHostsSnapshotOfASavedOpenDashboard"
    "13 AudioPath.ReplayedSecondsReplaceWhatTheEarlierPassMeasured"
    "13 AnalyzerArdour.ExportIsMeasuredAndPlaybackIsNot"
    "12 SpeechDiscrimination.SeparatesSynthesisedSpeechFromMusicNoiseAndTones"
    "12 EditorSnapshotHost.WindowShowsTheProgrammeItMeasured"
    "12 Ebur128Reference.WindowsAndBlocksOfRandomProgrammesMatchAPlainComputation"
    "12 ChannelRoles.EveryAcceptedLayoutReadsItsWeightedSumByHand"
    "12 AudioServerProcess.JackXrunsAreCountedAndReportedWhileItRunsAndAtTheEnd"
    "11 ServerStop.EndsAServerThatNeedsTheRequestAgainOrIgnoresIt"
    "11 HostRun.EditorSnapshotIsAPictureOfTheEditor"
    "11 ClientFixture.StrangersChangeNothingAndTheirFloodDoesNotCostTheClientItsRegistration"
    "11 AnchorMeasurement.AgreesWithThePlainPerFrameLoopToTheBit"
    "10 MinutesOfAudio/CallbackAllocations.NoneOnTheAudioThread/SevenOneFourPlaying"
    "10 Lv2Ardour.ControlsReadThePluginsValuesAcrossAReload"
    "10 JackHardware.ProgramsListThePlaybackDevicesAndRefuseAnUnknownChoice"
    "10 DialogueMeasurement.SameValueAtEverySpeed")

# The costs by name, then the tests of this folder as gtest_discover_tests lists them
# (<program>_TESTS).
foreach(halvexon_entry IN LISTS halvexon_slow_tests)
    string(REGEX MATCH "^([0-9]+) (.*)$" halvexon_match "${halvexon_entry}")
    set("halvexon_cost_${CMAKE_MATCH_2}" ${CMAKE_MATCH_1})
endforeach()
get_cmake_property(halvexon_variables VARIABLES)
foreach(halvexon_variable IN LISTS halvexon_variables)
    if(NOT halvexon_variable MATCHES "_TESTS$")
        continue()
    endif()
    foreach(halvexon_test IN LISTS ${halvexon_variable})
        string(REGEX REPLACE "  # GetParam\\(\\) = .*$" "" halvexon_plain "${halvexon_test}")
        if(DEFINED "halvexon_cost_${halvexon_plain}")
            set_tests_properties("${halvexon_test}" PROPERTIES COST ${halvexon_cost_${halvexon_plain}})
        endif()
    endforeach()
endforeach()
