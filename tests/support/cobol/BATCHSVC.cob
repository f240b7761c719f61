      *> A batch: registers a file for cleanup, reports progress 1 to
      *> 5, then answers how many steps it made.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. BATCHSVC.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01  WS-STEP      BINARY-LONG VALUE 0.
       01  WS-PATH      PIC X(200) VALUE SPACES.
       01  WS-OUT       PIC X(20) VALUE '{"steps": 5}'.
       LINKAGE SECTION.
       COPY KWSCALL.
       PROCEDURE DIVISION USING KWS-CALL KWS-REQUEST KWS-RESPONSE.
           ACCEPT WS-PATH FROM ENVIRONMENT "BATCH_SCRATCH"
           CALL "KWSREGISTER" USING "delete" WS-PATH
           PERFORM VARYING WS-STEP FROM 1 BY 1 UNTIL WS-STEP > 5
               CALL "KWSPROGRESS" USING BY VALUE WS-STEP
               CALL "CBL_GC_NANOSLEEP" USING 200000000
           END-PERFORM
           MOVE WS-OUT(1:12) TO KWS-RESPONSE(1:12)
           MOVE 12 TO KWS-RESPONSE-LEN
           GOBACK.
