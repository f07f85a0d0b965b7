// Step 4: the image and the submit. The step's frame: its navigation bar, whose Submit stays
// off while the step has nothing to submit with.
import { expectAuthContext } from "../../context";
import { StepNavigation } from "./step_navigation";
import type { ImageStepProps } from "./types";

export function ImageStepForm(props: ImageStepProps) {
  const auth = expectAuthContext();
  return (
    <StepNavigation
      enabled={() => false}
      on_next={() => {}}
      next_label="image-step-submit"
      show_previous={true}
      on_previous={props.on_previous}
      previous_label="image-step-previous"
      busy={() => false}
      busy_label="image-step-submitting"
      needs_sign_in={() => auth.display_name() === undefined}
      sign_in_label="image-step-login-and-submit"
    />
  );
}
